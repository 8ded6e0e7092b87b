// Helpers for the desktop program's tests: gettext binary catalogs built in
// code, environment variables restored after each test, and a requester
// runner that records what it is asked to show.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "support/support.h"

struct MoMessage {
  std::string original;  // "ctxt\x04msgid", or "" for the header
  std::string translation;
};

// A catalog message keyed by id, as msgfmt writes "msgctxt "<id>"".
MoMessage IdMessage(int32_t id, const std::string& text, const std::string& msgid = "english");
// The header entry, declaring charset.
MoMessage HeaderMessage(const std::string& charset);
// A gettext binary catalog holding the messages (sorted by original text,
// as msgfmt sorts them), in little- or big-endian order.
Bytes BuildMo(std::vector<MoMessage> messages, bool bigEndian = false);

// Sets variables for a test and puts the old values back afterwards.
class EnvironmentGuard {
 public:
  EnvironmentGuard() = default;
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;
  ~EnvironmentGuard();
  void Set(const char* name, const std::string& value);
  void Unset(const char* name);

 private:
  void Remember(const char* name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// What a requester showed.
struct ShownRequester {
  gui::RequesterImage image;
  std::string body;
  std::string buttons;
  bool busyPointer;  // the window's busy pointer while it was up
};

// Records every requester into shownRequesters and answers nextAnswer.
int32_t RecordRequester(gui::MainWindow& window, const gui::Requester& requester);
extern std::vector<ShownRequester> shownRequesters;
extern int32_t nextAnswer;

// A scratch directory and a window record without widgets, its requesters
// recorded. The language variables are cleared so no catalog is found.
class WindowTest : public ScratchTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  gui::MainWindow window;
  EnvironmentGuard environment;
};

// A plain image of count 2048-byte sectors, as the "img" row takes it.
Bytes PlainImage(uint32_t count, uint32_t seed = 1);
