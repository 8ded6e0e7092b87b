// The shell completion scripts: the bash script, run in bash as the shell
// runs it on Tab, offers the flags for a partial flag, the values of the
// flags that take some, and folders and image files for a partial name; both
// scripts know every flag the program's --help lists.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/format_table.h"

#include "support/help_flags.h"
#include "support/support.h"

namespace {

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string BashScript() { return SourceDirectory() + "/completions/vellumix.bash"; }

class BashCompletionTest : public ScratchTest {
 protected:
  // What Tab offers after "vellumix WORDS...", the last word being the one
  // completed: the completion function run in a bash with no start-up
  // files, COMP_WORDS and COMP_CWORD set as bash sets them.
  std::vector<std::string> Complete(const std::vector<std::string>& words) {
    const std::string driver =
        "source \"$1\"; shift; COMP_WORDS=(vellumix \"$@\"); COMP_CWORD=$#; _vellumix; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::string command = "bash --noprofile --norc -c " + Quoted(driver) + " completion " + Quoted(BashScript());
    for (const std::string& word : words) command += " " + Quoted(word);
    int status = -1;
    const std::string out = CaptureOutput(command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> offered;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) offered.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    std::sort(offered.begin(), offered.end());
    return offered;
  }
};

using Words = std::vector<std::string>;

}  // namespace

// The levels are offered in numeric order: the script asks bash not to
// sort them (it would as text: 0 1 10 11 12 2 ...) and lists them in order.
// A stand-in for bash's compopt records what is asked.
TEST_F(BashCompletionTest, OffersLevelsInNumericOrder) {
  const std::string driver =
      "source \"$1\"; compopt() { printf 'compopt %s\\n' \"$*\"; }; COMP_WORDS=(vellumix --level \"\"); "
      "COMP_CWORD=2; _vellumix; printf '%s\\n' \"${COMPREPLY[@]}\"";
  int status = -1;
  const std::string out =
      CaptureOutput("bash --noprofile --norc -c " + Quoted(driver) + " completion " + Quoted(BashScript()), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "compopt -o nosort\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
}

TEST_F(BashCompletionTest, OffersFlagsAndTheirValues) {
  const Words cso = Complete({"--c"});
  EXPECT_NE(std::find(cso.begin(), cso.end(), "--cso"), cso.end());
  for (const std::string& word : cso) EXPECT_EQ(word.rfind("--c", 0), 0u) << word;

  struct Case {
    Words words;
    Words offered;
  };
  const Case cases[] = {
      {{"--keep-"}, {"--keep-going", "--keep-partial"}},
      {{"--level", ""}, {"0", "1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {{"--level", "="},
       {"0", "1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}},  // "--level=": bash splits at '='
      {{"--level", "1"}, {"1", "10", "11", "12"}},
      {{"--format", "D"}, {"daa", "dax", "dmg"}},
      {{"--cso", "--format", "tO"}, {"toast", "toc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " ... " + c.words.back());
    EXPECT_EQ(Complete(c.words), c.offered);
  }
}

TEST_F(BashCompletionTest, OffersFoldersAndImageFilesByTheirExtension) {
  for (const char* name : {"game.BIN", "gamma.txt", "game.bin.txt", "gamebin", "my disc.cue", "it's.Chd"})
    WriteFile(Path(name), Bytes{1});
  std::filesystem::create_directory(Path("garden"));
  std::filesystem::create_directory(Path("ga.iso"));  // a folder, whatever its name
  struct Case {
    Words words;
    Words offered;
  };
  const Case cases[] = {
      {{"ga"}, {"ga.iso", "game.BIN", "garden"}},
      {{"--cso", "ga"}, {"ga.iso", "game.BIN", "garden"}},
      {{"my\\ d"}, {"my disc.cue"}},  // typed with the blank escaped
      {{"\"my d"}, {"my disc.cue"}},  // or inside quotes
      {{"it\\'"}, {"it's.Chd"}},
      {{"zz"}, {}},
      {{"-o", "gam"}, {"game.BIN", "game.bin.txt", "gamebin", "gamma.txt"}},  // any file may be the output
      {{"-C", "g"}, {"ga.iso", "garden"}},
      {{"--output-dir", ""}, {"ga.iso", "garden"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.front() + " ... " + c.words.back());
    EXPECT_EQ(Complete(c.words), c.offered);
  }
}

TEST_F(BashCompletionTest, BothScriptsKnowEveryFlagOfHelp) {
  const char* bin = std::getenv("VELLUMIX_BIN");
  if (bin == nullptr) GTEST_SKIP() << "VELLUMIX_BIN does not name the program";
  const std::set<std::string> flags = FlagsOfHelp(CaptureOutput(Quoted(bin) + " --help"));
  ASSERT_TRUE(flags.count("--help") && flags.count("--version"));
  const Words offered = Complete({"-"});
  const std::string zsh = ReadText(SourceDirectory() + "/completions/_vellumix");
  ASSERT_FALSE(zsh.empty());
  for (const std::string& flag : flags) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), flag), offered.end()) << "bash does not offer " << flag;
    // In the zsh script a flag is written as "--name[", "--name=[", "--name+[",
    // inside a brace list "{-f,--force}", in an exclusion list "(-f --force)",
    // or after one "(- *)--version".
    const std::regex written("[\\s'{,()]" + flag + "([\\s\\[=+,}'\\)])");
    EXPECT_TRUE(std::regex_search(zsh, written)) << "zsh does not know " << flag;
  }
}

// The scripts' lists of extensions are written out by hand: each must be
// the format table's, no more and no less.
TEST(Completion, BothScriptsListEveryFormatOfTheTable) {
  std::vector<std::string> table;
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) table.push_back(row->extension);
  std::sort(table.begin(), table.end());
  const struct {
    const char* script;
    const char* list;  // the line the list starts on, up to its "("
  } scripts[] = {{"/completions/vellumix.bash", "_vellumix_extensions=("},
                 {"/completions/_vellumix", "\nextensions=("}};
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.script);
    const std::string text = ReadText(SourceDirectory() + s.script);
    const size_t start = text.find(s.list);
    ASSERT_NE(start, std::string::npos);
    const size_t open = text.find('(', start), close = text.find(')', open);
    ASSERT_NE(close, std::string::npos);
    std::vector<std::string> listed;
    std::istringstream words(text.substr(open + 1, close - open - 1));
    for (std::string word; words >> word;) listed.push_back(word);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, table);
  }
}

TEST(ZshCompletion, TheScriptParses) {
  if (CaptureOutput("command -v zsh").empty()) GTEST_SKIP() << "zsh is not installed";
  int status = -1;
  const std::string out =
      CaptureOutput("zsh -n " + Quoted(SourceDirectory() + "/completions/_vellumix") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
}
