// The conversion job: one program-wide record of the job in progress, and
// the one way into the format code.
#pragma once

#include <cstdint>
#include <string>

#include "engine/shell.h"

struct FileHandle;

struct JobStateRecord {
  const char* inputName = nullptr;  // borrowed from ConvertImage's caller

  // SectorLayout: where the first sector starts and where each sector's
  // payload sits. Stride = headerSkip + sectorSize + trailerSkip.
  uint32_t startOffset = 0;
  uint32_t headerSkip = 0;
  uint32_t sectorSize = 2048;
  uint32_t trailerSkip = 0;

  uint64_t sectorCount = 0;  // set by CountSectors, kept across jobs
  int32_t errorMessageId = 0;
  // Where a partial output the user chose to keep now lies: its final name,
  // or a name beside it when a file already had that one. Empty otherwise.
  std::string partialKeptAs;
};

extern JobStateRecord JobState;

void ResetSectorLayout();

// Converts the image called name (absolute or relative to the current
// directory) to an ISO beside it, then to CSO when the window's output choice
// says so. True on success. Not reentrant.
bool ConvertImage(MainWindow* window, const char* name);

// One start-up argument or dropped file: a directory lock and a name relative
// to it. Converts with that directory current, then restores the old one.
struct DroppedArg {
  int directory;  // DirLock; -1 for the current directory
  const char* name;
};
bool ConvertDroppedArg(MainWindow* window, const DroppedArg& arg);

// Every file a handler reads besides the job's input (a DAA volume, a GI
// part, a track's data file) is shown to the engine right after it is
// opened: ERROR_OBJECT_IN_USE when that file is one of the job's outputs
// under its final name (through a link or otherwise), so the job never
// replaces a file it reads. 0 when the file may be read.
int32_t AdmitInputFile(FileHandle* file);

// The output name for an input: name up to and including its last '.', then
// extension. Empty when name has no '.'.
std::string OutputName(const char* name, const char* extension);

// The zlib level for a "Compression" entry: 0 ("Default") is zlib's default.
int32_t ZlibLevelForEntry(int32_t entry);
