// The desktop program's Mount: the chosen image mounted by `vellumix mount`,
// and where it went said; an image that cannot be mounted said in the error
// requester with the command's words. Skipped, with the reason, where the
// machine has no FUSE.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/main_window.h"
#include "app_support.h"
#include "core/format_table.h"
#include "platform/fuse_support.h"

using namespace gui;

namespace {

class MountActionTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The command is found on PATH, as beside an installed program.
    const char* build = std::getenv("VELLUMIX_BUILD_DIR");
    const char* path = std::getenv("PATH");
    if (build != nullptr) environment.Set("PATH", std::string(build) + ":" + (path != nullptr ? path : "/usr/bin"));
    const std::string why = FuseUnavailableReason();
    if (!why.empty()) GTEST_SKIP() << "no FUSE here: " << why;
    if (!MountAvailable()) GTEST_SKIP() << "no vellumix program beside the tests or on PATH";
  }
  void TearDown() override {
    for (const std::string& folder : mounted_) {
      ::umount2(folder.c_str(), MNT_DETACH);
      for (int i = 0; i < 200 && std::filesystem::exists(folder); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WindowTest::TearDown();
  }
  std::vector<std::string> mounted_;
};

// Answers the password requester with "test" (the sample's), and records
// every requester.
int32_t TypeThePassword(MainWindow& window, const Requester& requester) {
  RecordRequester(window, requester);
  if (requester.text == nullptr) return 1;
  *requester.text = "test";
  return 1;
}

TEST_F(MountActionTest, MountShowsWhereTheIsoIsAndTheBytesAreTheImages) {
  const Bytes image = PlainImage(300);
  WriteFile(Path("disc.img"), image);
  PathEdited(window, Path("disc.img"));
  mounted_.push_back(Path("disc"));
  ControlReleased(window, CONTROL_MOUNT);
  DrainEvents(window);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].image, RequesterImage::Plain);
  EXPECT_EQ(shownRequesters[0].body, "The image is mounted as " + Path("disc/disc.iso"));
  EXPECT_EQ(ReadFile(Path("disc/disc.iso")), image);
  EXPECT_EQ(window.busyCount, 0u);
  EXPECT_FALSE(window.controls.inputDisabled);
  EXPECT_TRUE(window.controls.stopDisabled);
}

TEST_F(MountActionTest, FailuresSayWhyAndEmptyFieldReportsMessage207) {
  struct Case {
    const char* path;  // empty: the field is empty
    std::string body;
  };
  WriteFile(Path("note.txt"), TextBytes(4000, 2));
  const Case cases[] = {
      {"", "Error: no diskimage file selected"},
      {"missing.img", "Error: missing.img: No such file or directory"},
      {"note.txt", "Error: note.txt: unsupported diskimage format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    shownRequesters.clear();
    const uint32_t beeps = window.beeps;
    PathEdited(window, c.path);
    ControlReleased(window, CONTROL_MOUNT);
    DrainEvents(window);
    EXPECT_EQ(window.beeps, beeps + 1);
    ASSERT_EQ(shownRequesters.size(), 1u);
    EXPECT_EQ(shownRequesters[0].image, RequesterImage::Error);
    EXPECT_EQ(shownRequesters[0].body, c.body);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("missing")));
  EXPECT_FALSE(std::filesystem::exists(Path("note")));
}

// A protected image: the command says it needs a password, the window asks
// for it as a conversion does, and the command mounts with it.
TEST_F(MountActionTest, ProtectedImageIsMountedWithThePasswordAsked) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../../shared/samples";
  const std::filesystem::path sample = samples / "02_poweriso-4.6-encrypted.daa";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "no samples at " << samples;
  const FormatEntry* daa = FindFormat("daa");
  if (daa == nullptr || daa->view == nullptr) GTEST_SKIP() << "DAA images have no view yet, so they cannot be mounted";
  std::filesystem::copy_file(sample, Path("secret.daa"));
  window.runRequester = TypeThePassword;
  PathEdited(window, "secret.daa");
  mounted_.push_back(Path("secret"));
  ControlReleased(window, CONTROL_MOUNT);
  DrainEvents(window);
  ASSERT_EQ(shownRequesters.size(), 2u);
  EXPECT_EQ(shownRequesters[0].image, RequesterImage::Question);
  EXPECT_EQ(shownRequesters[0].body, "password required");
  EXPECT_EQ(shownRequesters[1].body, "The image is mounted as secret/secret.iso");
  EXPECT_EQ(ReadFile(Path("secret/secret.iso")), ReadFile((samples / "00_input.iso").string()));
}

}  // namespace
