#include "engine/job.h"

#include <zlib.h>

#include <cstring>

#include "engine/format_table.h"
#include "engine/messages.h"
#include "engine/results.h"
#include "formats/compressed/cso_writer.h"
#include "platform/dos.h"
#include "platform/exec.h"

JobStateRecord JobState;

void ResetSectorLayout() {
  JobState.trailerSkip = 0;
  JobState.headerSkip = 0;
  JobState.startOffset = 0;
  JobState.sectorSize = 2048;
}

std::string OutputName(const char* name, const char* extension) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return std::string();
  return std::string(name, static_cast<size_t>(dot - name + 1)) + extension;
}

int32_t ZlibLevelForEntry(int32_t entry) {
  // zlib's level 0 stores every block, which would make the "compressed"
  // file larger than the ISO; "Default" means zlib's own default instead.
  return entry == 0 ? Z_DEFAULT_COMPRESSION : entry;
}

namespace {

// The final names of the job's outputs: the ISO (empty when the input is
// already one) and the CSO (empty without CSO output).
std::string finalIsoName, finalCsoName;

}  // namespace

int32_t AdmitInputFile(FileHandle* file) {
  for (const std::string* name : {&finalIsoName, &finalCsoName})
    if (!name->empty() && IsSameFile(file, name->c_str())) return ERROR_OBJECT_IN_USE;
  return RESULT_OK;
}

namespace {

// What Finish needs to know about a job, whichever step it stopped at.
struct Job {
  FileHandle* input = nullptr;
  FileHandle* output = nullptr;
  VecPtr<char> outputName;  // the name the current output was created under
  bool success = false;
};

bool SetOutputName(Job& job, const char* name, const char* extension) {
  std::string text = OutputName(name, extension);
  job.outputName = AllocArray<char>(text.size() + 1);
  if (!job.outputName) return false;
  std::memcpy(job.outputName.get(), text.c_str(), text.size() + 1);
  return true;
}

// Pushes the output's buffered bytes to disk, so a full disk is a failure of
// the pass that wrote them and never a silent loss.
int32_t FlushOutput(Job& job) { return Flush(job.output) ? RESULT_OK : FileError(); }

// The steps of a job up to Finish; returns the error code.
int32_t RunJob(MainWindow* window, const char* name, Job& job) {
  job.input = Open(name, MODE_OLDFILE);
  if (job.input == nullptr) return FileError();

  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  const char* extension = dot + 1;

  const int32_t outputChoice = window->OutputChoice();
  const int32_t levelChoice = window->LevelChoice();

  ResetSectorLayout();

  const FormatEntry* row = FindFormat(extension);
  if (row == nullptr) {
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if (row->probe != nullptr) {
    if (int32_t rc = row->probe(job.input)) return rc;
  }
  if (row->count != nullptr) {
    if (int32_t rc = row->count(job.input)) return rc;
  }

  if (!SetOutputName(job, name, "iso")) return RESULT_OK;  // no memory: a failure without requester

  if (row->convert != nullptr) {
    // Creating the output must never truncate the input it is made from
    // (an output name that is a link to the input).
    if (IsSameFile(job.input, job.outputName.get())) return ERROR_OBJECT_IN_USE;
    job.output = Open(job.outputName.get(), MODE_NEWFILE);
    if (job.output == nullptr) return FileError();
    if (int32_t rc = row->convert(window, job.input, job.output)) return rc;
    if (int32_t rc = FlushOutput(job)) return rc;
  }

  if (outputChoice != 1) {
    job.success = true;
    return RESULT_OK;
  }

  // Second pass: compress the ISO. Rows without a converter ("iso",
  // "toast") compress the input itself, which is the ISO.
  Close(job.input);
  job.input = nullptr;
  if (job.output != nullptr) {
    Close(job.output);
    job.output = nullptr;
  }
  job.input = Open(row->convert != nullptr ? job.outputName.get() : name, MODE_OLDFILE);
  if (job.input == nullptr) return FileError();

  size_t length = std::strlen(job.outputName.get());
  std::memcpy(job.outputName.get() + length - 3, "cso", 3);
  if (IsSameFile(job.input, job.outputName.get())) return ERROR_OBJECT_IN_USE;
  job.output = Open(job.outputName.get(), MODE_NEWFILE);
  if (job.output == nullptr) return FileError();

  if (int32_t rc = CompressToCso(window, job.input, job.output, ZlibLevelForEntry(levelChoice))) return rc;
  if (int32_t rc = FlushOutput(job)) return rc;
  job.success = true;
  return RESULT_OK;
}

}  // namespace

bool ConvertImage(MainWindow* window, const char* name) {
  JobState.errorMessageId = 0;
  Job job;

  SetBusy(window, true);
  UpdateProgress(window, 0, 100);
  JobState.inputName = name;

  const int32_t error = RunJob(window, name, job);

  // Finish, on every path.
  if (!job.success && error != ERROR_BREAK) {
    DisplayBeep(window);
    if (error != 0)
      ShowError(window, error, JobState.errorMessageId != 0 ? GetString(JobState.errorMessageId) : nullptr);
  }
  if (!job.success) UpdateProgress(window, 0, 100);
  if (job.output != nullptr) {
    Close(job.output);
    if (!job.success && AskYesNo(window, MSG_DELETE_PARTIAL)) DeleteFile(job.outputName.get());
  }
  if (job.input != nullptr) Close(job.input);
  job.outputName.reset();
  SetBusy(window, false);
  return job.success;
}

bool ConvertDroppedArg(MainWindow* window, const DroppedArg& arg) {
  DirLock previous = CurrentDir(arg.directory);
  bool ok = ConvertImage(window, arg.name);
  UnLock(CurrentDir(previous));
  UnLock(previous);
  return ok;
}
