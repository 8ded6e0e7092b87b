// The requesters: about, error, the yes/no question and the password. All of them
// go through ShowModal, which keeps the busy pointer on while one is up.
#include <algorithm>
#include <cstring>

#include "app/catalog.h"
#include "app/main_window.h"
#include "app/toolkit.h"
#include "core/messages.h"
#include "engine/job.h"
#include "engine/version.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace gui {

namespace {

constexpr const char* kProductName = "Vellumix";
constexpr long kVersion = kVellumixVersion;
constexpr long kRevision = kVellumixRevision;

// The printf conversions of a format, in order ("s", "ld", ...), or false
// when it uses a form that cannot be checked against given arguments
// (argument numbers, '*' widths, %n).
bool Conversions(const char* format, std::string& out) {
  out.clear();
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) out.push_back(*p++);
    if (*p == '\0' || *p == '*' || *p == '$' || *p == 'n') return false;
    out.push_back(*p);
    out.push_back(' ');
  }
  return true;
}

// A translation of a message with printf conversions is trusted with the
// arguments only when its conversions are the built-in text's; else the
// built-in text is used.
const char* TrustedFormat(const char* builtin, const char* translation) {
  std::string wanted, given;
  if (translation == nullptr || translation == builtin) return builtin;
  if (!Conversions(builtin, wanted) || !Conversions(translation, given) || given != wanted) return builtin;
  return translation;
}

constexpr const char* kUnknownDosError = "Error code %ld";

}  // namespace

int32_t ShowModal(MainWindow& window, const Requester* requester) {
  if (requester == nullptr) return 0;
  window.controls.busyPointer = true;
  SyncBusyPointer(window);
  const int32_t answer = window.runRequester != nullptr ? window.runRequester(window, *requester) : 0;
  window.controls.busyPointer = false;
  SyncBusyPointer(window);
  return answer;
}

std::string FormatAboutText() {
  const char* format = TrustedFormat(GetBuiltinString(MSG_ABOUT_BODY), GetString(MSG_ABOUT_BODY));
  int32_t length = SNPrintf(nullptr, 0, format, kProductName, kVersion, kRevision);
  if (length < 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  SNPrintf(text.data(), text.size(), format, kProductName, kVersion, kRevision);
  text.resize(static_cast<size_t>(length));
  return text;
}

void ShowAbout(MainWindow& window) {
  const std::string body = FormatAboutText();
  const Requester requester{RequesterImage::Plain, body.c_str(), GetString(MSG_OK)};
  ShowModal(window, &requester);
}

bool FormatErrorText(int32_t code, const char* message, ErrorText& text, Allocator allocate) {
  text = ErrorText{};
  // Reporting that memory ran out must not need much of it: settle for a
  // shorter text before giving up.
  for (size_t size : {128, 64, 32, 16}) {
    text.text.reset(static_cast<char*>(allocate(size, MEMF_SHARED)));
    if (text.text) {
      text.capacity = size;
      break;
    }
  }
  if (!text.text) return false;
  char* buffer = text.text.get();
  buffer[text.capacity - 1] = '\0';
  const char* header = GetString(MSG_ERROR);
  if (message != nullptr) {
    SNPrintf(buffer, text.capacity, "%s: %s", header, message);
  } else if (const char* description = DosErrorDescription(code)) {
    SNPrintf(buffer, text.capacity, "%s: %s", header, description);
  } else {
    // As the platform layer's Fault names a number it has no text for, in
    // the catalog's words when they take the number the same way.
    const char* format = TrustedFormat(kUnknownDosError, InstalledCatalogText(kDosErrorMessageBase));
    char unknown[64];
    SNPrintf(unknown, sizeof unknown, format, static_cast<long>(code));
    SNPrintf(buffer, text.capacity, "%s: %s", header, unknown);
  }
  return true;
}

std::string FormatFilled(int32_t id, const char* value) {
  const char* format = TrustedFormat(GetBuiltinString(id), GetString(id));
  const int32_t length = SNPrintf(nullptr, 0, format, value);
  if (length < 0) return std::string();
  std::string text(static_cast<size_t>(length) + 1, '\0');
  SNPrintf(text.data(), text.size(), format, value);
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string FormatTexts(int32_t id, const std::vector<std::string>& values) {
  const char* format = TrustedFormat(GetBuiltinString(id), GetString(id));
  std::string text;
  size_t next = 0;
  for (const char* p = format; *p != '\0'; ++p) {
    if (p[0] == '%' && p[1] == '%') {
      text += '%';
      ++p;
    } else if (p[0] == '%' && p[1] == 's') {
      if (next < values.size()) text += values[next++];
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

// The failure as the status line says it: the reason, naming its file when
// that is not the image, else the requester's text.
std::string FailureLine(const char* errorText) {
  const JobReason& reason = JobState.reason;
  if (!reason.Set()) return errorText;
  std::string line = std::string(GetString(MSG_ERROR)) + ": ";
  if (JobState.inputName == nullptr || reason.file != JobState.inputName) line += reason.file + ": ";
  return line + reason.text;
}

std::string FailureBody(const char* errorText) {
  std::string body = errorText;
  // In a batch of dropped images the message alone leaves the user
  // guessing which one failed; the reason, when the job has one, says what
  // is wrong and in which file.
  if (JobState.inputName != nullptr) body += "\n" + FormatFilled(MSG_FAILED_IMAGE, JobState.inputName);
  const JobReason& reason = JobState.reason;
  if (reason.Set()) {
    body += "\n";
    if (JobState.inputName == nullptr || reason.file != JobState.inputName) body += reason.file + ": ";
    body += reason.text;
  }
  return body;
}

void ShowError(MainWindow& window, int32_t code, const char* message) {
  if (code == 0) return;
  ErrorText text;
  if (!FormatErrorText(code, message, text)) return;
  const std::string body = FailureBody(text.text.get());
  if (JobState.inputName != nullptr) window.jobFailure = FailureLine(text.text.get());
  const Requester requester{RequesterImage::Error, body.c_str(), GetString(MSG_OK)};
  ShowModal(window, &requester);
}

bool AskYesNo(MainWindow& window, int32_t messageId) {
  Requester requester{RequesterImage::Question, GetString(messageId), GetString(MSG_YES_NO)};
  // Whether to delete a partial output: a requester closed without an
  // answer deletes it, so nothing incomplete is kept by accident.
  if (messageId == MSG_DELETE_PARTIAL) requester.closeAnswer = 1;
  return ShowModal(window, &requester) == 1;
}

bool AskReplace(MainWindow& window, const std::string& name) {
  const std::string body = FormatTexts(MSG_REPLACE, {name});
  const Requester requester{RequesterImage::Question, body.c_str(), GetString(MSG_YES_NO)};
  return ShowModal(window, &requester) == 1;
}

void ShowPartialKept(MainWindow& window) {
  if (JobState.partialKeptAs.empty()) return;
  const std::string body = FormatFilled(MSG_PARTIAL_KEPT_AS, JobState.partialKeptAs.c_str());
  const Requester requester{RequesterImage::Plain, body.c_str(), GetString(MSG_OK)};
  ShowModal(window, &requester);
}

void ShowMounted(MainWindow& window, const std::string& file) {
  const std::string body = FormatFilled(MSG_MOUNTED_AS, file.c_str());
  const Requester requester{RequesterImage::Plain, body.c_str(), GetString(MSG_OK)};
  ShowModal(window, &requester);
}

bool AskPassword(MainWindow& window, std::string& password) {
  std::string typed;
  const Requester requester{RequesterImage::Question, GetString(MSG_PASSWORD_REQUIRED), GetString(MSG_OK_CANCEL),
                            &typed};
  const bool given = ShowModal(window, &requester) == 1;
  if (given) password = typed;
  std::fill(typed.begin(), typed.end(), '\0');
  return given;
}

}  // namespace gui
