// The conversion job: the one way into the format code, and the names a
// job gives its outputs. The job's record is core/job.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/job.h"
#include "core/shell.h"

struct FileHandle;

// Converts the image called name (absolute or relative to the current
// directory) to an ISO beside it, then to CSO when the window's output choice
// says so. True on success. Not reentrant.
bool ConvertImage(ShellWindow* window, const char* name);

// One start-up argument or dropped file: a directory lock and a name relative
// to it. Converts with that directory current, then restores the old one.
struct DroppedArg {
  int directory;  // DirLock; -1 for the current directory
  const char* name;
};
bool ConvertDroppedArg(ShellWindow* window, const DroppedArg& arg);

// The output name for an input: name up to and including its last '.', then
// extension. Empty when name has no '.'.
std::string OutputName(const char* name, const char* extension);
// The name a job gives its output of that extension ("iso" or "cso") under
// the job options: OutputName, moved to the output folder, or the output
// name itself (with its extension replaced for the CSO). Empty when name has
// no '.'.
std::string JobOutputName(const char* name, const char* extension);
// The outputs a job on name would create, by their final names (JobOutputName):
// the ISO, unless the image is one already, and with compressed the
// second pass's file. Empty when no row reads name.
std::vector<std::string> JobOutputs(const char* name, bool compressed);
// The format row a job picks for name: by the options' format when set,
// else by the name's extension. Null when neither names a row.
const struct FormatEntry* JobFormat(const char* name);
// The format row a job reads the open input by: JobFormat, refused with
// 212 and MSG_UNSUPPORTED when it names none, or when (the options naming
// no format) the input opens with another format's magic; JobState's
// looksLike then says what the bytes look like. Leaves the input at 0.
int32_t ChooseJobFormat(FileHandle* input, const char* name, const struct FormatEntry*& row);

// The zlib level for a "Compression" entry: 0 ("Default") is zlib's default.
int32_t ZlibLevelForEntry(int32_t entry);
