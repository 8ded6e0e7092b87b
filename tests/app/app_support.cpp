/*
 * Builds gettext catalogs in memory, restores environment variables and records requesters instead
 * of showing them. Tests make entries with HeaderMessage and IdMessage and pass them to BuildMo,
 * which lays out the header, two tables and the strings. WindowTest clears the shared requester
 * record and answer before each test and routes the window's requesters to RecordRequester.
 */
#include "app_support.h"

#include <algorithm>
#include <cstdlib>

#include "app/catalog.h"
#include "core/job.h"
#include "core/messages.h"
#include "platform/endian.h"

std::vector<ShownRequester> shownRequesters;
int32_t nextAnswer = 0;

MoMessage IdMessage(int32_t id, const std::string& text, const std::string& msgid) {
  // The character 4 is gettext's separator between context and msgid, so id 5 with msgid "a"
  // becomes "5", that byte, then "a".
  return {std::to_string(id) + '\x04' + msgid, text};
}

MoMessage HeaderMessage(const std::string& charset) {
  return {"", "Project-Id-Version: test\nMIME-Version: 1.0\nContent-Type: text/plain; charset=" + charset +
                  "\nContent-Transfer-Encoding: 8bit\n"};
}

Bytes BuildMo(std::vector<MoMessage> messages, bool bigEndian) {
  // The order is by bytes, not by number, so id 12 comes before id 5. Entries with equal originals
  // keep the order they were given in.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const MoMessage& a, const MoMessage& b) { return a.original < b.original; });
  const uint32_t count = static_cast<uint32_t>(messages.size());
  // The header is seven 32-bit words and a table entry is a length and an offset. With 3 messages
  // the translations table starts at 52 and the strings at 76.
  const uint32_t originals = 28, translations = originals + 8 * count;
  uint32_t stringsAt = translations + 8 * count;
  Bytes out(stringsAt);
  const auto put = [&](size_t at, uint32_t value) {
    if (bigEndian)
      PutBe32(out.data() + at, value);
    else
      PutLe32(out.data() + at, value);
  };
  put(0, 0x950412DE);
  put(4, 0);
  put(8, count);
  put(12, originals);
  put(16, translations);
  put(20, 0);
  put(24, stringsAt);
  const auto addString = [&](uint32_t table, uint32_t index, const std::string& text) {
    put(table + 8 * index, static_cast<uint32_t>(text.size()));
    // The offset is the size of out before the text is appended. The length leaves out the NUL
    // that follows the text.
    put(table + 8 * index + 4, static_cast<uint32_t>(out.size()));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
  };
  for (uint32_t i = 0; i < count; ++i) addString(originals, i, messages[i].original);
  for (uint32_t i = 0; i < count; ++i) addString(translations, i, messages[i].translation);
  return out;
}

void EnvironmentGuard::Remember(const char* name) {
  // The first value seen is kept; a second Set of the same name would otherwise save the test's
  // own value as the old one.
  if (saved_.count(name) != 0) return;
  const char* value = std::getenv(name);
  // An empty optional marks a variable that did not exist, which the destructor removes again
  // instead of setting it to empty text.
  saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void EnvironmentGuard::Set(const char* name, const std::string& value) {
  Remember(name);
  setenv(name, value.c_str(), 1);
}

void EnvironmentGuard::Unset(const char* name) {
  Remember(name);
  unsetenv(name);
}

EnvironmentGuard::~EnvironmentGuard() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

int32_t RecordRequester(gui::MainWindow& window, const gui::Requester& requester) {
  shownRequesters.push_back({requester.image, requester.body != nullptr ? requester.body : "",
                             requester.buttons != nullptr ? requester.buttons : "", window.controls.busyPointer});
  return nextAnswer;
}

void WindowTest::SetUp() {
  ScratchTest::SetUp();
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) environment.Unset(name);
  SetCatalogLookup(nullptr);
  SetReasonLookup(nullptr);
  gui::InitWindowRecord(window, 4, nullptr);
  window.runRequester = RecordRequester;
  shownRequesters.clear();
  nextAnswer = 0;
}

void WindowTest::TearDown() {
  SetCatalogLookup(nullptr);
  ScratchTest::TearDown();
}

// Widening count before the multiplication matters where size_t has 64 bits: 2097152 sectors would
// wrap to 0 in 32 bits.
Bytes PlainImage(uint32_t count, uint32_t seed) { return RandomBytes(static_cast<size_t>(count) * 2048, seed); }
