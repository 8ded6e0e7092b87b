// Describing an image without converting it: the engine's side of the
// facts (core/facts.h), chosen and refused as a conversion would be.
#pragma once

#include <cstdint>

#include "core/facts.h"

// The count handler of a sector image's row (row.count), which refuses a
// count past the bound with ERROR_OBJECT_TOO_LARGE: the refusal then says why.
int32_t CountRowSectors(const struct FormatEntry& row, FileHandle* input);
// The size a container image's headers and tables declare for its ISO (its
// row's describe handler, run from byte 0 with input's position kept),
// checked against the bound. A describe that fails fails the job: it meets
// what the conversion would meet first.
// A row whose file's size alone bounds its ISO (FormatEntry::growth) is
// not described when that bound is within kMaxIsoOutput: a conversion
// meets every fault its description would have met, and sooner than a
// walk of the whole file would.
int32_t CheckDeclaredIsoSize(const struct FormatEntry& row, FileHandle* input);
// Whether a file of fileSize bytes that gives at most growth.isoBytes of
// ISO for every growth.fileBytes of its own stays within kMaxIsoOutput,
// counted without overflow for any size; false without a bound.
bool IsoBoundedBySize(int64_t fileSize, struct FileGrowth growth);

// Fills facts for the image called name, as a conversion with the job
// options would read it (the same format choice and the same refusals).
// Returns 0, or the error code a conversion would fail with (with
// JobState.errorMessageId and JobState.looksLike set as it would set them).
int32_t DescribeImage(const char* name, ImageFacts& facts);
