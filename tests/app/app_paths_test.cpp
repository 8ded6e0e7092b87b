// Publishing the program's directory as the AppPaths entry.
#include "app/app_paths.h"

#include <filesystem>

#include "app_support.h"

namespace {

// Runs each test with the configuration directory pointed into the scratch folder, so publishing
// does not touch the user's own settings. The tests publish a directory, then look at the files on
// disk rather than trusting the return value alone. The environment guard is a member, so the old
// variables come back when the fixture is destroyed.
class AppPathsTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    environment.Set("XDG_CONFIG_HOME", Path("config"));
  }
  std::vector<std::string> EntriesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }
  EnvironmentGuard environment;
};

}  // namespace

TEST_F(AppPathsTest, PublishingTwiceLeavesOneEntryWithTheLatestValue) {
  EXPECT_EQ(AppPathsEntry(), Path("config/AppPaths/Vellumix"));
  ASSERT_TRUE(PublishProgramDirectory("/opt/vellumix"));
  ASSERT_TRUE(PublishProgramDirectory("/usr/local/bin"));
  EXPECT_EQ(EntriesIn(Path("config/AppPaths")), std::vector<std::string>{"Vellumix"}) << "no temporary left";
  const Bytes value = ReadFile(Path("config/AppPaths/Vellumix"));
  EXPECT_EQ(std::string(value.begin(), value.end()), "/usr/local/bin") << "the value alone, no line end";
}

TEST_F(AppPathsTest, WithoutAConfigurationDirectoryNothingIsWritten) {
  // Both variables have to go, because HOME alone still yields an entry path, as the second half
  // of this test shows.
  environment.Unset("XDG_CONFIG_HOME");
  environment.Unset("HOME");
  EXPECT_EQ(AppPathsEntry(), "");
  EXPECT_FALSE(PublishProgramDirectory("/opt/vellumix"));

  environment.Set("HOME", Path("home"));
  EXPECT_EQ(AppPathsEntry(), Path("home/.config/AppPaths/Vellumix"));
  EXPECT_FALSE(PublishProgramDirectory(std::string(4096, 'x').c_str())) << "longer than the value buffer";
  EXPECT_FALSE(PublishProgramDirectory(""));
  // Neither refused value, the overlong one or the empty one, may leave an entry behind.
  EXPECT_FALSE(Exists(Path("home/.config/AppPaths/Vellumix")));
}

TEST_F(AppPathsTest, AFileInThePlaceOfTheFolderIsAFailure) {
  // A regular file takes the name config, so the folder AppPaths cannot be made below it.
  WriteFile(Path("config"), Bytes{'x'});
  EXPECT_FALSE(PublishProgramDirectory("/opt/vellumix"));
}
