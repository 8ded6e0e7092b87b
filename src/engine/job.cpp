#include "engine/job.h"

#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/format_table.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/sniff.h"
#include "platform/dos.h"
#include "platform/exec.h"

std::string OutputName(const char* name, const char* extension) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return std::string();
  return std::string(name, static_cast<size_t>(dot - name + 1)) + extension;
}

std::string JobOutputName(const char* input, const char* extension) {
  const JobOptions& options = JobState.options;
  // A format whose file holds another image (an ECM file) names its
  // outputs after that one, by its row's rule.
  const FormatEntry* row = JobFormat(input);
  const std::string image = row != nullptr && row->imageName != nullptr ? row->imageName(input) : input;
  const char* name = image.c_str();
  std::string beside = OutputName(name, extension);
  // A name without an extension (a dot in a folder's name does not count)
  // has an output name only when the format was named some other way.
  const char* dot = std::strrchr(name, '.');
  const char* slash = std::strrchr(name, '/');
  if (!options.format.empty() && (dot == nullptr || (slash != nullptr && slash > dot)))
    beside = std::string(name) + "." + extension;
  if (beside.empty()) return beside;
  if (!options.outputName.empty()) {
    if (std::strcmp(extension, "iso") == 0) return options.outputName;
    const std::string& iso = options.outputName;
    const size_t slash = iso.rfind('/');
    const size_t dot = iso.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (hasExtension ? iso.substr(0, dot) : iso) + "." + extension;
  }
  if (!options.outputFolder.empty()) {
    const size_t slash = beside.rfind('/');
    std::string folder = options.outputFolder;
    if (folder.back() != '/') folder += '/';
    return folder + (slash == std::string::npos ? beside : beside.substr(slash + 1));
  }
  return beside;
}

const FormatEntry* JobFormat(const char* name) {
  if (!JobState.options.format.empty()) return FindFormat(JobState.options.format.c_str());
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? FindFormat(dot + 1) : nullptr;
}

int32_t ChooseJobFormat(FileHandle* input, const char* name, const FormatEntry*& row) {
  row = JobFormat(name);
  if (row == nullptr) {
    JobState.looksLike = SniffFormat(input);
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  if (!JobState.options.format.empty()) return RESULT_OK;  // the user named it
  const char* magic = nullptr;
  if (int32_t rc = SniffLeadingMagic(input, &magic)) return rc;
  if (magic != nullptr && std::strcmp(magic, row->extension) != 0) {
    JobState.looksLike = magic;
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  return RESULT_OK;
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

int32_t AdmitInputFile(FileHandle* file, const char* name) {
  for (const std::string* output : {&finalIsoName, &finalCsoName})
    if (!output->empty() && IsSameFile(file, output->c_str())) {
      if (name == nullptr) return ERROR_OBJECT_IN_USE;
      return Refuse(ERROR_OBJECT_IN_USE, name, -1, "this file is also the output %s", output->c_str());
    }
  return RESULT_OK;
}

namespace {

// What Finish needs to know about a job, whichever step it stopped at.
//
// An output is written under a temporary name beside its final one and
// takes the final name only once its pass succeeded and its bytes are on
// the disk. So a failed, stopped or killed pass never touches a file that
// already had the final name, and two runs on one input never share a file.
struct Job {
  FileHandle* input = nullptr;
  FileHandle* output = nullptr;
  VecPtr<char> outputName;  // the final name of the current output
  std::string tempName;     // the file the current output is written to; empty once it took its name
  bool success = false;
  bool pastBound = false;  // the ISO's decoding ran into kMaxIsoOutput
};

bool SetOutputName(Job& job, const char* name, const char* extension) {
  std::string text = JobOutputName(name, extension);
  job.outputName = AllocArray<char>(text.size() + 1);
  if (!job.outputName) return false;
  std::memcpy(job.outputName.get(), text.c_str(), text.size() + 1);
  return true;
}

// An output name held by anything but a plain file (a folder, a FIFO, a
// device, a socket, or a link to one) is refused whatever the overwrite
// answer: the rename at the end would put a plain file in the place of a
// device or a FIFO the user had (or fail on a folder after all the work).
int32_t RefuseNonFileOutput(const char* name) {
  if (!IsNotPlainFile(name)) return RESULT_OK;
  JobState.errorMessageId = MSG_OUTPUT_NOT_FILE;
  return ERROR_OBJECT_WRONG_TYPE;
}

// The name an ISO written to standard output goes by in messages.
constexpr const char* kStandardOutput = "standard output";

// limit bounds what the pass may write (SetWriteLimit).
int32_t CreateOutput(Job& job, int64_t limit) {
  if (JobState.options.checkOnly || JobState.options.toStandardOutput) {
    job.output = JobState.options.checkOnly ? OpenDiscard() : OpenStandardOutput();
    SetWriteLimit(job.output, limit);
    if (job.output != nullptr) return RESULT_OK;
    return JobState.options.checkOnly ? FileError() : FileFailure(kStandardOutput);
  }
  // Both names were checked before the first pass; this looks again at the
  // moment the file is made, as the CSO's name may have been taken since.
  // A taken name that may not be replaced would refuse the rename at the
  // end too: say so before the pass works.
  if (int32_t rc = RefuseNonFileOutput(job.outputName.get())) return rc;
  if (!JobState.options.replaceExisting && NameExists(job.outputName.get())) return ERROR_OBJECT_EXISTS;
  job.output = CreateFileBeside(job.outputName.get(), job.tempName);
  SetWriteLimit(job.output, limit);
  return job.output != nullptr ? RESULT_OK : FileFailure(job.outputName.get());
}

// Ends a pass that succeeded: pushes its bytes to the disk (so a full disk
// is this pass's failure, never a silent loss), then gives the file its
// final name, replacing whatever had it.
int32_t CommitOutput(Job& job) {
  if (JobState.options.checkOnly) return Flush(job.output) ? RESULT_OK : FileError();
  // Standard output has no name to take: its bytes are out (and on the
  // disk, where it is a file) or the pass failed.
  if (JobState.options.toStandardOutput) {
    FileHandle* output = job.output;
    job.output = nullptr;
    if (!SyncFile(output)) {
      const int32_t rc = FileFailure(kStandardOutput);
      Close(output);
      return rc;
    }
    return Close(output) ? RESULT_OK : FileFailure(kStandardOutput);
  }
  if (!SyncFile(job.output)) return FileFailure(job.outputName.get());
  FileHandle* output = job.output;
  job.output = nullptr;
  if (!Close(output)) return FileFailure(job.outputName.get());
  if (!Rename(job.tempName.c_str(), job.outputName.get(), JobState.options.replaceExisting))
    return FileFailure(job.outputName.get());
  job.tempName.clear();
  return RESULT_OK;
}

// A partial output the user keeps never takes the final name, where every
// later tool would take it for a complete image: it goes beside it as
// NAME.partial (or NAME.partial2, ... when that is taken), and a file that
// was there stays as it was. Returns the name it was kept under.
std::string KeepPartial(const Job& job) {
  const std::string final = job.outputName.get();
  for (int n = 1; n < 100; ++n) {
    std::string name = final + ".partial" + (n > 1 ? std::to_string(n) : "");
    if (Rename(job.tempName.c_str(), name.c_str(), false)) return name;
    if (IoErr() != ERROR_OBJECT_EXISTS) break;
  }
  return job.tempName;
}

// The row that writes the second pass's format: the options' one, or the
// options' default when that names no compressed format.
const FormatEntry* CompressedRow() {
  const FormatEntry* row = FindFormat(JobState.options.compressedFormat.c_str());
  return row != nullptr && row->compress != nullptr ? row : FindFormat(JobOptions().compressedFormat.c_str());
}

// A pass that failed writing its output (the disk full, the file too large
// for the file system or the process's limit) fails on the output, not on
// the image: its reason names the output, unless the reader said more.
int32_t NameFailedOutput(const Job& job, int32_t rc) {
  // Standard output takes bytes in order only; a reader that goes back
  // over its output (to fill in a table, say) cannot write there.
  if (JobState.options.toStandardOutput && WriteFailed(job.output) && rc == ERROR_SEEK_ERROR)
    return Refuse(rc, kStandardOutput, -1, "this image's ISO is not written in order, as standard output needs");
  if (WriteFailed(job.output) && !job.pastBound && JobState.errorMessageId == 0)
    return Refuse(rc, job.outputName.get(), -1, "%s", SystemErrorText(rc));
  return rc;
}

// Copies all of input to output, with the gauge and a stop between pieces.
int32_t CopyWhole(ShellWindow* window, FileHandle* input, FileHandle* output) {
  constexpr int32_t kPiece = 1 << 20;
  VecPtr<uint8_t> buffer = AllocArray<uint8_t>(kPiece);
  if (!buffer) return ERROR_NO_FREE_STORE;
  const int64_t size = GetFileSize(input);
  int64_t done = 0;
  for (;;) {
    if (CheckStop(window)) return ERROR_BREAK;
    const int32_t n = Read(input, buffer.get(), kPiece);
    if (n < 0) return FileFailure(JobState.inputName);
    if (n == 0) break;
    if (Write(output, buffer.get(), n) != n) return FileError();
    done += n;
    // Scaled to 31 bits: parts of 2^20, as the gauge takes them.
    if (size > 0) UpdateProgress(window, static_cast<int32_t>(done * 1048576 / size), 1048576);
  }
  return RESULT_OK;
}

// The steps of a job up to Finish; returns the error code.
int32_t RunJob(ShellWindow* window, const char* name, Job& job) {
  job.input = Open(name, MODE_OLDFILE);
  if (job.input == nullptr) return FileFailure(name);

  if (std::strrchr(name, '.') == nullptr && JobState.options.format.empty()) {
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }

  const bool checkOnly = JobState.options.checkOnly;
  const bool csoOutput = window->OutputChoice() == OUTPUT_CSO && !checkOnly;
  const int32_t levelChoice = window->LevelChoice();

  ResetSectorLayout();
  ResetFormatState();

  // A name that names no format, or a file whose header says it is another
  // format than its name, is refused, never read as something it may not
  // be; the front end can say what it looks like.
  const FormatEntry* row = nullptr;
  if (int32_t rc = ChooseJobFormat(job.input, name, row)) return rc;
  if (row->probe != nullptr) {
    int32_t rc = row->probe(job.input);
    // A protected image and no password: the front end may ask for one
    // before any output exists, and the probe checks it.
    if (rc != RESULT_OK && JobState.errorMessageId == MSG_PASSWORD_REQUIRED &&
        window->AskPassword(JobState.options.password)) {
      JobState.errorMessageId = 0;
      rc = row->probe(job.input);
    }
    if (rc != RESULT_OK) return rc;
  }
  if (row->count != nullptr) {
    if (int32_t rc = CountRowSectors(*row, job.input)) return rc;
  }

  if (!SetOutputName(job, name, "iso")) return RESULT_OK;  // no memory: a failure without requester
  const bool toStandardOutput = JobState.options.toStandardOutput && !checkOnly;
  if (toStandardOutput) {
    // The index of a compressed output is written last, behind its blocks:
    // no pipe can take that.
    if (csoOutput)
      return Refuse(ERROR_OBJECT_WRONG_TYPE, kStandardOutput, -1,
                    "a CSO or ZSO cannot be written to standard output: its index is written last");
    // Standard output appended to the input would be read as it grows.
    if (IsSameFile(job.input, "/dev/stdout"))
      return Refuse(ERROR_OBJECT_IN_USE, nullptr, -1, "standard output is this file, which would be read as it grows");
    job.outputName = AllocArray<char>(std::strlen(kStandardOutput) + 1);
    if (!job.outputName) return RESULT_OK;
    std::memcpy(job.outputName.get(), kStandardOutput, std::strlen(kStandardOutput) + 1);
  }

  // No output may be a file the job reads, whatever links lead there: its
  // rename would replace the input, or the link to it. The one exception is
  // a CSO compressed again under its own name, which is replaced only by a
  // complete new CSO.
  if (row->convert != nullptr && !checkOnly && !toStandardOutput) finalIsoName = job.outputName.get();
  if (csoOutput) finalCsoName = JobOutputName(name, JobState.options.compressedFormat.c_str());
  if (!finalIsoName.empty() && IsSameFile(job.input, finalIsoName.c_str())) return ERROR_OBJECT_IN_USE;
  if (csoOutput && finalCsoName != name && IsSameFile(job.input, finalCsoName.c_str())) return ERROR_OBJECT_IN_USE;
  // Neither output may take the place of a folder, a FIFO, a device or a
  // socket: refused here, before the first pass makes any file.
  for (const std::string* output : {&finalIsoName, &finalCsoName})
    if (!output->empty())
      if (int32_t rc = RefuseNonFileOutput(output->c_str())) return rc;

  if (row->convert != nullptr) {
    // The ISO is bounded, whatever the image: a size its headers declare
    // past the bound is refused before the output exists, and an image
    // that tells its size only by decoding stops where the output would
    // pass it.
    if (int32_t rc = CheckDeclaredIsoSize(*row, job.input)) return rc;
    if (int32_t rc = CreateOutput(job, static_cast<int64_t>(kMaxIsoOutput))) return rc;
    int32_t rc = row->convert(window, job.input, job.output);
    if (WriteLimitReached(job.output)) {
      job.pastBound = true;
      JobState.errorMessageId = MSG_DECODES_TOO_LARGE;
      rc = ERROR_OBJECT_TOO_LARGE;
    }
    if (rc != RESULT_OK) return NameFailedOutput(job, rc);
    JobState.isoSize = GetFileSize(job.output);
    if (int32_t rc = CommitOutput(job)) return rc;
    JobState.isoWritten = !checkOnly;
  }

  if (row->convert == nullptr) JobState.isoSize = GetFileSize(job.input);
  // An image that is an ISO already has nothing to convert, but standard
  // output asked for its bytes: they go there as they are.
  if (row->convert == nullptr && toStandardOutput) {
    if (int32_t rc = CreateOutput(job, static_cast<int64_t>(kMaxIsoOutput))) return rc;
    if (int32_t rc = CopyWhole(window, job.input, job.output)) return NameFailedOutput(job, rc);
    if (int32_t rc = CommitOutput(job)) return rc;
  }
  if (!csoOutput) {
    job.success = true;
    return RESULT_OK;
  }

  // Second pass: compress the ISO. Rows without a converter ("iso",
  // "toast") compress the input itself, which is the ISO. A converted ISO
  // is done from here on, whatever becomes of this pass: it has its name
  // and stays, and JobState.isoWritten lets the front end say so.
  Close(job.input);
  job.input = Open(row->convert != nullptr ? job.outputName.get() : name, MODE_OLDFILE);
  if (job.input == nullptr) return FileError();

  if (!SetOutputName(job, name, JobState.options.compressedFormat.c_str())) return RESULT_OK;
  if (IsSameFile(job.input, job.outputName.get())) return ERROR_OBJECT_IN_USE;
  if (int32_t rc = CreateOutput(job, INT64_MAX)) return rc;
  if (int32_t rc = CompressedRow()->compress(window, job.input, job.output, ZlibLevelForEntry(levelChoice)))
    return NameFailedOutput(job, rc);
  if (int32_t rc = CommitOutput(job)) return rc;
  job.success = true;
  return RESULT_OK;
}

// A file that holds no byte, or that cannot be looked at: nothing to keep.
bool IsEmptyFile(const char* name) {
  FileHandle* file = Open(name, MODE_OLDFILE);
  const int64_t size = file != nullptr ? GetFileSize(file) : 0;
  Close(file);
  return size <= 0;
}

// The failure's message, and the chunk it lies in when the reader named
// one and no reason says more: "checksum mismatch: the image is damaged
// (chunk 10)".
std::string FailureText() {
  std::string text = GetString(JobState.errorMessageId);
  if (JobState.errorChunk >= 0 && !JobState.reason.Set())
    text += " (" + std::string(GetString(MSG_IN_CHUNK)) + " " + std::to_string(JobState.errorChunk) + ")";
  return text;
}

}  // namespace

bool ConvertImage(ShellWindow* window, const char* name) {
  ClearReason();
  JobState.errorMessageId = 0;
  JobState.reasonMessageId = 0;
  JobState.standInFor.clear();
  JobState.standIn.clear();
  JobState.errorChunk = -1;
  JobState.partialKeptAs.clear();
  JobState.isoSize = 0;
  JobState.isoWritten = false;
  JobState.looksLike = nullptr;
  finalIsoName.clear();
  finalCsoName.clear();
  Job job;

  SetBusy(window, true);
  UpdateProgress(window, 0, 100);
  JobState.inputName = name;

  const int32_t error = RunJob(window, name, job);

  // Finish, on every path. The gauge is cleared first, so a failure never
  // shows a full one beside its message.
  if (!job.success) UpdateProgress(window, 0, 100);
  if (!job.success && error != ERROR_BREAK) {
    DisplayBeep(window);
    if (error != 0) ShowError(window, error, JobState.errorMessageId != 0 ? FailureText().c_str() : nullptr);
  }
  // What a failed job sent to standard output is out for good: its size
  // tells the front end whether an incomplete ISO went there.
  if (!job.success && JobState.options.toStandardOutput && job.output != nullptr)
    JobState.isoSize = std::max<int64_t>(GetFileSize(job.output), 0);
  Close(job.output);
  if (!job.tempName.empty()) {
    // A pass refused because an output is one of its inputs, or because
    // the image decodes past the bound, or one that failed before it wrote
    // a byte (a header, a password, a descriptor), made nothing worth
    // keeping; any other failure leaves the choice to the user.
    if (error == ERROR_OBJECT_IN_USE || job.pastBound || IsEmptyFile(job.tempName.c_str()) ||
        AskYesNo(window, MSG_DELETE_PARTIAL))
      DeleteFile(job.tempName.c_str());
    else
      JobState.partialKeptAs = KeepPartial(job);
  }
  Close(job.input);
  job.outputName.reset();
  finalIsoName.clear();
  finalCsoName.clear();
  SetBusy(window, false);
  JobState.inputName = nullptr;  // the caller's name is borrowed for the job only
  return job.success;
}

bool ConvertDroppedArg(ShellWindow* window, const DroppedArg& arg) {
  DirLock previous = CurrentDir(arg.directory);
  bool ok = ConvertImage(window, arg.name);
  UnLock(CurrentDir(previous));
  UnLock(previous);
  return ok;
}
