// The registry of input formats: one row per extension, in a fixed order.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

using ProbeHandler = int32_t (*)(FileHandle* input);
using CountHandler = int32_t (*)(FileHandle* input);
using ConvertHandler = int32_t (*)(ShellWindow* window, FileHandle* input, FileHandle* output);
// Tells what a container image holds from its headers and tables alone,
// with the input at byte 0: 0, or the error a conversion would meet there.
using DescribeHandler = int32_t (*)(FileHandle* input, struct ImageFacts& facts);

struct FormatEntry {
  const char* extension;  // lower case, no dot; null in the end row
  ProbeHandler probe;
  CountHandler count;
  ConvertHandler convert;
  DescribeHandler describe;  // optional: a sector image is described from its layout
};

// Rows in order, then an end row whose extension is null.
extern const FormatEntry FormatTable[];

// The row whose extension equals extension without regard to case, or null.
const FormatEntry* FindFormat(const char* extension);
