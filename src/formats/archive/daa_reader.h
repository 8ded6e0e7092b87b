// DAA images: a header, a chain of descriptors, a table of compressed chunk
// lengths and the chunks, possibly split over several volumes. Version 0x100
// has raw-deflate chunks; 0x110 a packed table and LZMA, deflate or stored
// chunks. Either may be protected by a password. GBI images are DAA 0x110
// under the signature "GBI" (daa_0x110.h); the "daa" and "gbi" rows share
// these handlers, which go by the signature.
#pragma once

#include <cstdint>

#include "core/job.h"
#include "core/shell.h"
#include "formats/archive/daa_0x110.h"
#include "formats/archive/daa_volumes.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"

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

// What a DAA or GBI image declares before its first chunk, read once, in
// one place, for its conversion and for its view.
struct DaaIndex {
  // The LZMA properties and the deflate numbering the chunks decode with:
  // 0x110's header as read, zeros for 0x100 (raw deflate, the usual codes).
  Daa110Header header{};
  DaaChunkList list;
  uint64_t dataStart = 0;  // where chunk 0 starts in the set's stream of bytes
  uint64_t isoSize = 0;    // what the chunks' sizes add up to
  // Version 0x100 says a decoder without memory with zlib's message.
  bool memoryIsZlibError = false;
  bool encrypted = false;  // the chunks are ciphered with the tables given to ReadDaaIndex
};

// Reads the header from set's current volume (its first file, at byte 0),
// walks the descriptors, reads the chunk table through the set and plans
// the chunks, leaving the set at chunk 0. A protected image's cipher goes
// to cipher, from the one the probe prepared or from the job's password
// (JobState.options.password, overwritten once used). 0, or the refusal
// with the job's reason, as the conversion fails.
int32_t ReadDaaIndex(ShellWindow* window, DaaVolumeSetRecord& set, DaaIndex& index, DaaCipher& cipher);

// Forgets the cipher the probe prepared, once a view has taken its own.
void ForgetDaaPassword();

// What the DAA work needs beside a block: the header (the LZMA properties
// and the deflate numbering; zeros for 0x100), the chunk list, and the
// cipher of a protected image (null otherwise).
struct DaaWorkContext {
  const Daa110Header* header;
  const DaaChunk* chunks;
  const DaaCipher* cipher;
};

// The work that decodes a chunk (record number k of the context's list):
// decrypted where its stored bytes lie, its trailer checked, then decoded
// as its kind says (DecodeDaaChunk). The conversion's pipeline and a view
// run it alike.
extern const BlockWork kDaaWork;

// How a failed chunk is said beside its reason: its decoder's message
// (LZMA's or zlib's), the chunk named, a size that is not the chunk's said
// as a failed stream, and, in version 0x100, a decoder without memory too.
BlockFaults DaaChunkFaults(const DaaChunk& chunk, bool memoryIsZlibError);

// Why chunk (of count) failed as block's result says, into reason: a
// trailer that is not the CRC-32 of the bytes before it (block.input, as
// the work left them: decrypted), or its stream's fault, naming the volume
// the chunk starts in and the byte there (place). Returns the result and
// sets messageId, as the conversion's job would have them.
int32_t SayDaaChunkFailure(const DaaChunk& chunk, uint32_t count, bool memoryIsZlibError, const BlockRecord& block,
                           const DaaPlace& place, JobReason& reason, int32_t& messageId);
