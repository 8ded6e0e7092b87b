// DAA images: a header, a chain of descriptors, a table of compressed chunk
// lengths and the chunks, possibly split over several volumes. Version 0x100
// has raw-deflate chunks; 0x110 a packed table and LZMA, deflate or stored
// chunks. Either may be protected by a password. GBI images are DAA 0x110
// under the signature "GBI" (daa_0x110.h); the "daa" and "gbi" rows share
// these handlers, which go by the signature.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

// The "daa" row's probe, run before the output exists: refuses a version
// not understood (MSG_DAA_VERSION) and a protection method not known
// (MSG_ENCRYPTED), and checks the job's password against a protected
// image's key (MSG_PASSWORD_REQUIRED without one, MSG_WRONG_PASSWORD), then
// overwrites it; the cipher is kept for the conversion that follows.
int32_t ProbeDaa(FileHandle* input);
// The "daa" row's converter: writes the chunks' data to output in order.
int32_t ConvertDaa(ShellWindow* window, FileHandle* input, FileHandle* output);
// The "daa" row's facts: version, ISO size, chunk size and count, the kinds
// of chunk, protection, and the volumes that are there.
int32_t DescribeDaa(FileHandle* input, struct ImageFacts& facts);
