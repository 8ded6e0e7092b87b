#include "engine/view.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/format_table.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/facts.h"
#include "engine/job.h"
#include "platform/dos.h"

namespace {

// The steps of a job up to its first block, then the row's view handler.
int32_t OpenView(const char* name, ImageViewPtr& view) {
  OwnedFile input(Open(name, MODE_OLDFILE));
  if (input.file == nullptr) return FileFailure(name);
  if (std::strrchr(name, '.') == nullptr && JobState.options.format.empty()) {
    JobState.errorMessageId = MSG_UNSUPPORTED;
    return ERROR_OBJECT_WRONG_TYPE;
  }
  ResetSectorLayout();
  ResetFormatState();
  const FormatEntry* row = nullptr;
  if (int32_t rc = ChooseJobFormat(input.file, name, row)) return rc;
  // A protected image without its password fails here with
  // MSG_PASSWORD_REQUIRED, as a job's probe does; the front end asks and
  // opens the view again with the password in the options.
  if (row->probe != nullptr) {
    if (int32_t rc = row->probe(input.file)) return rc;
  }
  if (row->count != nullptr) {
    if (int32_t rc = CountRowSectors(*row, input.file)) return rc;
  }
  if (row->view == nullptr)
    return Refuse(ERROR_NOT_IMPLEMENTED, nullptr, -1, "images of this format cannot be mounted yet");
  if (row->convert != nullptr) {
    if (int32_t rc = CheckDeclaredIsoSize(*row, input.file)) return rc;
  }
  if (!ChangeFilePosition(input.file, 0, OFFSET_BEGINNING)) return FileFailure(name);
  if (int32_t rc = row->view(name, input.file, view)) return rc;
  if (!view) return ERROR_NO_FREE_STORE;
  // A size the view learnt only from its index is bounded as a declared one.
  if (int32_t rc = CheckIsoSize(static_cast<int64_t>(std::min<uint64_t>(view->Size(), INT64_MAX)))) return rc;
  JobState.isoSize = static_cast<int64_t>(view->Size());
  return RESULT_OK;
}

}  // namespace

int32_t OpenImageView(const char* name, const JobOptions& options, ImageViewPtr& view) {
  view.reset();
  ClearReason();
  JobState.errorMessageId = 0;
  JobState.reasonMessageId = 0;
  JobState.errorChunk = -1;
  JobState.standInFor.clear();
  JobState.standIn.clear();
  JobState.looksLike = nullptr;
  JobState.isoSize = 0;
  JobOptions saved = std::move(JobState.options);
  JobState.options = options;
  JobState.inputName = name;
  const int32_t rc = OpenView(name, view);
  if (rc != RESULT_OK) view.reset();
  JobState.inputName = nullptr;  // the caller's name is borrowed for the opening only
  JobState.options = std::move(saved);
  return rc;
}
