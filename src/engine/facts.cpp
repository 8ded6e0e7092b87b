#include "engine/facts.h"

#include "core/format_table.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "platform/dos.h"

namespace {

// Closes the image's handle on every way out.
struct InputHandle {
  FileHandle* file = nullptr;
  ~InputHandle() { Close(file); }
};

}  // namespace

int32_t CountRowSectors(const FormatEntry& row, FileHandle* input) {
  const int32_t rc = row.count(input);
  if (rc == ERROR_OBJECT_TOO_LARGE && JobState.errorMessageId == 0) JobState.errorMessageId = MSG_DECLARES_TOO_LARGE;
  return rc;
}

int32_t CheckDeclaredIsoSize(const FormatEntry& row, FileHandle* input) {
  if (row.describe == nullptr) return RESULT_OK;
  const int64_t position = GetFilePosition(input);
  if (position < 0 || !ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  ImageFacts facts;
  if (int32_t rc = row.describe(input, facts)) return rc;
  if (!ChangeFilePosition(input, position, OFFSET_BEGINNING)) return FileError();
  return CheckIsoSize(facts.isoSize);
}

int32_t DescribeImage(const char* name, ImageFacts& facts) {
  facts = ImageFacts{};
  ClearReason();
  JobState.errorMessageId = 0;
  ClearReason();
  JobState.reasonMessageId = 0;
  JobState.standInFor.clear();
  JobState.standIn.clear();
  JobState.looksLike = nullptr;
  JobState.inputName = name;
  ResetSectorLayout();
  ResetFormatState();

  InputHandle input;
  input.file = Open(name, MODE_OLDFILE);
  if (input.file == nullptr) return FileFailure(name);
  const FormatEntry* row = nullptr;
  if (int32_t rc = ChooseJobFormat(input.file, name, row)) return rc;
  facts.format = row->extension;
  facts.files.push_back(name);

  if (row->probe != nullptr) {
    // A protected image is described without its password.
    const int32_t rc = row->probe(input.file);
    if (rc != RESULT_OK) {
      if (JobState.errorMessageId != MSG_PASSWORD_REQUIRED) return rc;
      JobState.errorMessageId = 0;
    }
  }
  if (row->count != nullptr) {
    if (int32_t rc = CountRowSectors(*row, input.file)) return rc;
  }
  if (row->convert == nullptr) {
    // Already an ISO: the file is the image.
    facts.isoSize = GetFileSize(input.file);
    facts.compression = "none";
    return facts.isoSize >= 0 ? RESULT_OK : FileError();
  }
  if (row->describe != nullptr) {
    if (!ChangeFilePosition(input.file, 0, OFFSET_BEGINNING)) return FileError();
    facts.wholeSet = true;
    if (int32_t rc = row->describe(input.file, facts)) return rc;
    // Tracks a container holds itself lie in the image's own file.
    for (TrackFacts& track : facts.tracks)
      if (track.file.empty()) track.file = name;
  }
  // An image a conversion would refuse for its size is refused here too.
  return CheckIsoSize(facts.isoSize);
}
