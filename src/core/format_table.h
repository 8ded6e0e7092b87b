// The registry of input formats: one row per extension, each carrying
// everything the program knows about its format by name (its handlers, its
// magic, how a hint names it, how its outputs are named, which harness
// fuzzes it). The rows are defined in formats/registry.cpp, the one place
// that names every format; the engine, the sniffer and the lists beside the
// code (the desktop filter, the man page, the completion, the fuzz list)
// are derived from them or checked against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/image_view.h"
#include "core/shell.h"

struct FileHandle;

using ProbeHandler = int32_t (*)(FileHandle* input);
using CountHandler = int32_t (*)(FileHandle* input);
using ConvertHandler = int32_t (*)(ShellWindow* window, FileHandle* input, FileHandle* output);
// Tells what a container image holds from its headers and tables alone,
// with the input at byte 0: 0, or the error a conversion would meet there.
using DescribeHandler = int32_t (*)(FileHandle* input, struct ImageFacts& facts);
// Writes this format from the ISO open as input, at a zlib-style level:
// the second pass of a job that asks for a compressed output.
using CompressHandler = int32_t (*)(ShellWindow* window, FileHandle* input, FileHandle* output, int32_t level);
// Opens a random-access view of the image named name, whose file is open
// as input at byte 0 (the view opens its own handles: input is closed by
// the caller once this returns). The index is read and checked as a
// conversion checks it before its first block, with the job's options
// (JobState.options: a password, say); 0 and the view, or the error with
// the job's reason, as a conversion would have failed.
using ViewHandler = int32_t (*)(const char* name, FileHandle* input, ImageViewPtr& view);
// The name an input's outputs are named from, when it is not the input's
// own (an ECM file is named after the image it holds).
using ImageNameRule = std::string (*)(const char* name);

// How sure a format's bytes make the sniffer, strongest first; the sniffer
// tries each kind in this order.
enum MagicKind : uint8_t {
  MAGIC_NONE = 0,
  // A header no other image starts with by chance: a file that opens with
  // it is that format, whatever it is named.
  MAGIC_LEADING,
  // A trailer, which a file of another format may end with by chance: a hint.
  MAGIC_TRAILER,
  // An ISO 9660 volume descriptor where the format's sectors put it: a hint,
  // taken only when no header or trailer says more.
  MAGIC_VOLUME,
};

struct FormatMagic {
  MagicKind kind = MAGIC_NONE;
  int64_t offset = 0;  // from the file's start; for a trailer, back from its end
  const char* bytes = nullptr;
  size_t length = 0;  // at most 16
};

// A ratio of bytes: isoBytes of ISO at most for every fileBytes of file.
struct FileGrowth {
  uint32_t isoBytes = 0;
  uint32_t fileBytes = 0;
};

struct FormatEntry {
  const char* extension;  // lower case, no dot; null in the end row
  ProbeHandler probe;
  CountHandler count;
  ConvertHandler convert;
  DescribeHandler describe;  // optional: a sector image is described from its layout
  // How an error's "it looks like ..." hint names the format: "a CSO image".
  // Set for every format the sniffer can name.
  const char* looksLike = nullptr;
  FormatMagic magic[2] = {};           // what the sniffer looks for; MAGIC_NONE where unused
  ImageNameRule imageName = nullptr;   // null: outputs are named from the input's name
  CompressHandler compress = nullptr;  // set for the formats a job may compress an ISO to
  // The convert harness that fuzzes the format (fuzz/formats.txt), or null
  // when a harness of its own does (ECM's decoder) or none does yet.
  const char* fuzz = nullptr;
  ViewHandler view = nullptr;  // null: the format cannot be viewed yet
  // The most ISO bytes a file of the format can give per byte of its own,
  // as isoBytes per fileBytes, where its size alone bounds its image (an
  // ECM file, whose records decode to at most a fixed ratio of their
  // stored bytes): a file too small to reach the ISO's bound this way needs
  // no walk of its tables before the output is made (IsoBoundedBySize).
  // fileBytes 0: no such bound.
  FileGrowth growth = {};
};

// Rows in order, then an end row whose extension is null.
extern const FormatEntry FormatTable[];

// The row whose extension equals extension without regard to case, or null.
const FormatEntry* FindFormat(const char* extension);

// Forgets what the formats keep of the last job beside JobState (a
// descriptor's track list): run at the start of every job and description.
// Defined beside the table, which alone names the formats.
void ResetFormatState();
