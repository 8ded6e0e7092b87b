// The layout of an ISZ image (isz_reader.h describes the format): its
// header, its chunk table and its segment files, read and checked once, in
// one place, for the conversion and for the view.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/job.h"
#include "platform/dos.h"
#include "platform/exec.h"

// A chunk table entry's kind, its top two bits.
enum IszChunkKind : uint32_t { kZeroChunk = 0, kStoredChunk = 1, kZlibChunk = 2, kBzip2Chunk = 3 };

struct IszHeader {
  uint8_t size = 0;
  uint32_t serial = 0;
  uint16_t sectorSize = 0;
  uint32_t sectors = 0;
  uint8_t encryption = 0;
  uint32_t chunkCount = 0;
  uint32_t chunkSize = 0;
  uint8_t pointerLength = 0;
  uint8_t segmentNumber = 0;
  uint32_t chunkTable = 0;
  uint32_t segmentTable = 0;
  uint32_t dataOffset = 0;
  // The CRC-32s themselves (the file holds their NOT); a field of 0 was
  // left unset by its writer and is not checked.
  bool hasImageCrc = false;
  bool hasDataCrc = false;
  uint32_t imageCrc = 0;
  uint32_t dataCrc = 0;
};

// One file of the set and the chunks it holds.
struct IszSegment {
  FileHandle* file = nullptr;  // the job's input for the first; owned for the others
  std::string name;
  uint64_t size = 0;
  uint32_t first = 0;        // its first chunk
  uint32_t count = 0;        // chunks starting in it
  uint64_t chunkOffset = 0;  // where its first whole chunk starts
  uint32_t left = 0;         // bytes of its last chunk that lie in the next file
  uint32_t headerSize = 0;
};

// The header and the tables, checked against the files before any chunk is
// read: each entry is its kind in the top two bits and its stored length.
struct IszLayout {
  IszHeader header;
  uint64_t imageBytes = 0;
  uint32_t chunkSize = 0;
  uint32_t chunks = 0;
  VecPtr<uint32_t> entries;
  std::vector<IszSegment> segments;
  bool hasChunkTable = false;
  std::string image;  // the first file's name, which the segments are named after

  IszLayout() = default;
  IszLayout(const IszLayout&) = delete;
  IszLayout& operator=(const IszLayout&) = delete;
  ~IszLayout() {
    for (size_t k = 1; k < segments.size(); ++k) Close(segments[k].file);
  }

  // Without a chunk table every chunk is stored, and no entries are kept.
  uint32_t Kind(uint32_t i) const { return hasChunkTable ? entries[i] >> 30 : kStoredChunk; }
  uint32_t Length(uint32_t i) const { return hasChunkTable ? entries[i] & 0x3FFFFFFFu : Plain(i); }
  // The bytes a chunk occupies in the files: a zero chunk's length is its
  // plain size, and it stores nothing.
  uint32_t Stored(uint32_t i) const { return Kind(i) == kZeroChunk ? 0 : Length(i); }
  uint32_t Plain(uint32_t i) const {
    const uint64_t start = uint64_t{i} * chunkSize;
    return static_cast<uint32_t>(std::min<uint64_t>(chunkSize, imageBytes - start));
  }
  // The stored bytes of chunks [first, end): without a table, the image
  // bytes they cover, so a header claiming far more chunks than its files
  // hold costs no loop.
  uint64_t StoredBetween(uint32_t first, uint32_t end) const {
    if (!hasChunkTable) {
      return std::min<uint64_t>(imageBytes, uint64_t{end} * chunkSize) -
             std::min<uint64_t>(imageBytes, uint64_t{first} * chunkSize);
    }
    uint64_t stored = 0;
    for (uint32_t i = first; i < end; ++i) stored += Stored(i);
    return stored;
  }
};

// Reads the header, the tables and the headers of every segment file (each
// opened beside the first, which is input, named name), and checks them against each other and the files. An encrypted
// image's tables are still read (only its chunks are encrypted): the
// header says so, whatever else the result is. 0, or the refusal with the
// job's reason.
int32_t ReadIszLayout(FileHandle* input, const char* name, IszLayout& layout);
// The layout as a conversion takes it: ReadIszLayout, an encrypted image
// refused by name first whatever else is wrong (MSG_ISZ_ENCRYPTED), and an
// image with bzip2 chunks refused without the library.
int32_t OpenIszLayout(FileHandle* input, const char* name, IszLayout& layout);

// Why chunk i failed as status says (WrongSize: it decoded to another size
// than its chunk's), into reason, naming the file its stored bytes start in
// and the byte there; returns the result and sets messageId, as the
// conversion's job would have them (a failed stream is the library's
// error).
int32_t SayIszChunkFailure(const IszLayout& layout, uint32_t i, DecodeStatus status, const char* file, uint64_t byte,
                           JobReason& reason, int32_t& messageId);
