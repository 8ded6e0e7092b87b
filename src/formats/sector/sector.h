// Sector images: files of disc sectors at a fixed stride, each with its user
// data at the same place. A probe per extension finds the layout; one counter
// and one copier serve them all.
#pragma once

#include <cstdint>

#include "core/results.h"
#include "core/shell.h"

struct FileHandle;

// Byte patterns the probes compare against.
extern const uint8_t AllOnesPattern[12];
extern const uint8_t DataSubchannelPattern[12];
extern const uint8_t AudioSubchannelPattern[12];
extern const uint8_t PdiSignature[16];
extern const uint8_t Mode1HeaderPattern[16];
extern const uint8_t ScrambledHeaderPattern[16];

int32_t ProbeB5i(FileHandle* input);
int32_t ProbeBin(FileHandle* input);
int32_t ProbeC2d(FileHandle* input);
int32_t ProbeCdi(FileHandle* input);
int32_t ProbeImg(FileHandle* input);
int32_t ProbeMdf(FileHandle* input);
int32_t ProbeNrg(FileHandle* input);
int32_t ProbePdi(FileHandle* input);
int32_t ProbeRaw(FileHandle* input);
bool StartsWithSync(FileHandle* input);

// Sets JobState.sectorCount to the whole strides after startOffset and
// leaves input at startOffset. 212 when there is no whole sector, and
// ERROR_OBJECT_TOO_LARGE (with the count still set) when the payloads would
// come to more than kMaxSectorImageOutput bytes.
int32_t CountSectors(FileHandle* input);
// Copies each sector's payload to output, in order.
int32_t CopySectors(ShellWindow* window, FileHandle* input, FileHandle* output);

// Records laid end to end: `before` bytes skipped, `size` bytes copied,
// `after` bytes skipped.
struct RecordLayout {
  uint32_t before;
  uint32_t size;
  uint32_t after;
  uint64_t count;
};
// The one copy loop: count records from input's position on, their taken
// bytes written to output in order, with the gauge and stop checks of a
// job. CopySectors is this loop over the JobState layout. file names input
// in the reason of a failed read (null: the job's input).
int32_t CopyRecords(ShellWindow* window, FileHandle* input, FileHandle* output, const RecordLayout& layout,
                    const char* file = nullptr);
