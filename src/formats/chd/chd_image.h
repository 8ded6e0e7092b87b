// A CHD opened for reading: its header, hunk map and tracks, read and
// checked once (OpenChdImage), and what the conversion and the view share
// to read its hunks: the work that decodes and checks one, the loading of
// its stored bytes, the frames a CD's ISO takes and the words of a hunk
// that fails.
#pragma once

#include <cstdint>
#include <span>

#include "core/job.h"
#include "formats/chd/chd_map.h"
#include "formats/chd/chd_tracks.h"
#include "pipeline/pipeline.h"
#include "platform/exec.h"

struct ChdImage {
  ChdHeader header;
  VecPtr<ChdHunk> hunks;
  ChdDisc disc;
  uint64_t fileSize = 0;
};

// Reads the header, the metadata and the map of the CHD open as input, and
// checks every hunk's stored length. 0, or the error with the job's
// message and reason.
int32_t OpenChdImage(FileHandle* input, ChdImage& image);

// The frames of a CD's ISO: the data track from its index 1 on.
struct ChdSelection {
  uint64_t first = 0;
  uint64_t count = 0;
  uint32_t userDataOffset = 0;
};
// The first data track's frames; the error with the job's message and
// reason when there is none with 2048 bytes of user data.
int32_t ChooseChdData(const ChdImage& image, ChdSelection& s);

// Decodes a hunk (its tag and stored bytes as LoadChdHunk puts them) and
// checks its CRC: every hunk is this work, with a record of this kind (the
// pipeline tells Stored records, which get no work, from the others).
extern const BlockWork kChdHunkWork;
constexpr CodecKind kChdHunkRecordKind = CodecKind::Zero;

// The bytes a hunk keeps in the file (a mini hunk's 8 are its offset):
// what follows its tag in its record's input.
uint32_t ChdStoredBytes(const ChdHunk& hunk);
// Puts the hunk's tag at the front of input, and a mini hunk's 8 bytes
// after it; the caller reads the rest, ChdStoredBytes at hunk.offset, when
// ChdReadsFile says so.
void PutChdHunkInput(const ChdHunk& hunk, uint8_t* input);
inline bool ChdReadsFile(const ChdHunk& hunk) { return hunk.type != ChdHunkType::Mini && ChdStoredBytes(hunk) > 0; }

// Moves the user data of the selected frames of one CD hunk (bytes, whose
// first frame is firstFrame) to the front of its bytes; length: how many
// bytes that is. Sets volume when the track's sector 16 is among them and
// holds an ISO 9660 volume descriptor.
void GatherChdUserData(std::span<uint8_t> bytes, uint64_t firstFrame, const ChdSelection& s, uint32_t& length,
                       bool& volume);

// The words of hunk number whose work failed with status, said into reason
// (file as Refuse takes it), as the conversion records them.
void SayHunkFault(const ChdImage& image, uint64_t number, DecodeStatus status, const char* file, JobReason& reason);
// The faults of a hunk as the block loop maps them: the image is damaged.
const struct BlockFaults& ChdHunkFaults();
