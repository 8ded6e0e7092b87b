// The lists of formats kept beside the code (the desktop program's file
// filter, the manual page's FORMATS section, the fuzz list) are the format
// table's, no more and no less, and the sniffer derived from the table's
// magics keeps its order of trust. The completion scripts' lists are held
// against the table in completion_test.cpp.
#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/format_table.h"
#include "engine/sniff.h"
#include "platform/dos.h"
#include "support/help_flags.h"
#include "support/support.h"

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> TableExtensions() {
  std::set<std::string> table;
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) table.insert(row->extension);
  return table;
}

// The text between the line that opens with start and the next line that
// opens with end.
std::string Section(const std::string& text, const std::string& start, const std::string& end) {
  const size_t from = text.find("\n" + start + "\n");
  if (from == std::string::npos) return std::string();
  const size_t to = text.find("\n" + end, from + 1);
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The extensions the tags of a FORMATS section name: the words of each
// ".B" or ".BR" line that follows a ".TP", the quoted separators left out.
std::set<std::string> ManPageFormats(const std::string& section) {
  std::set<std::string> listed;
  std::istringstream lines(section);
  bool tag = false;
  for (std::string line; std::getline(lines, line);) {
    if (tag && (line.rfind(".B ", 0) == 0 || line.rfind(".BR ", 0) == 0)) {
      const std::string words = std::regex_replace(line.substr(line.find(' ')), std::regex("\"[^\"]*\""), " ");
      std::istringstream in(words);
      for (std::string word; in >> word;) listed.insert(word);
    }
    tag = line == ".TP";
  }
  return listed;
}

TEST(FormatLists, TheManPageDescribesEveryFormatOfTheTable) {
  const std::string page = ReadText(SourceDirectory() + "/docs/vellumix.1");
  ASSERT_FALSE(page.empty());
  const std::string formats = Section(page, ".SH FORMATS", ".SH ");
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(ManPageFormats(formats), TableExtensions());
}

TEST(FormatLists, ReadsTheTagsOfAFormatsSection) {
  EXPECT_EQ(ManPageFormats(".TP\n.B cso\nblocks.\n.TP\n.BR iso \", \" toast\nan ISO.\n.B gi\n.PP\n.B dmg\n"),
            (std::set<std::string>{"cso", "iso", "toast"}));
}

// The desktop program's file chooser builds its disc image filter from the
// table (FileFilterTest holds it to the table); the shipped tool types set
// no PATTERN of their own, which would stand before it as a stale copy.
TEST(FormatLists, TheDesktopFilterIsNotACopyOfTheTable) {
  const std::string icon = ReadText(SourceDirectory() + "/src/app/resources/Vellumix.info");
  ASSERT_FALSE(icon.empty());
  EXPECT_FALSE(std::regex_search(icon, std::regex("(^|\n)PATTERN=", std::regex::icase))) << icon;
}

// The Debian package's description names every format of the table, in
// capitals, between the quotes of its lines in cmake/Install.cmake.
TEST(FormatLists, ThePackageDescriptionNamesEveryFormatOfTheTable) {
  const std::string install = ReadText(SourceDirectory() + "/cmake/Install.cmake");
  const size_t from = install.find("string(JOIN \"\\n\" CPACK_PACKAGE_DESCRIPTION");
  ASSERT_NE(from, std::string::npos);
  const size_t to = install.find("\")", from);  // the end of its last line
  ASSERT_NE(to, std::string::npos);
  const std::string description = install.substr(from, to - from);
  std::set<std::string> named;
  const std::regex word("\\b[A-Z][A-Z0-9]+\\b");
  for (std::sregex_iterator it(description.begin(), description.end(), word), end; it != end; ++it) {
    std::string lower = it->str();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    named.insert(lower);
  }
  for (const std::string& extension : TableExtensions()) EXPECT_EQ(named.count(extension), 1u) << extension;
}

// The convert harness is built and run for the fuzz names of the table's
// rows, as fuzz/formats.txt lists them, and writes every extension a row
// gives it.
TEST(FormatLists, TheFuzzListIsTheTables) {
  std::set<std::string> table;
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row)
    if (row->fuzz != nullptr) table.insert(row->fuzz);
  std::set<std::string> listed;
  std::istringstream lines(ReadText(SourceDirectory() + "/fuzz/formats.txt"));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') listed.insert(line);
  EXPECT_EQ(listed, table);
  // Both the build and the script take the list from that file.
  EXPECT_NE(ReadText(SourceDirectory() + "/fuzz/CMakeLists.txt").find("formats.txt"), std::string::npos);
  EXPECT_NE(ReadText(SourceDirectory() + "/tools/fuzz.sh").find("fuzz/formats.txt"), std::string::npos);
  const std::string harness = ReadText(SourceDirectory() + "/fuzz/convert_fuzzer.cpp");
  ASSERT_FALSE(harness.empty());
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) {
    if (row->fuzz == nullptr) continue;
    EXPECT_NE(harness.find("{\"" + std::string(row->fuzz) + "\","), std::string::npos) << row->fuzz;
    EXPECT_NE(harness.find("\"f." + std::string(row->extension) + "\""), std::string::npos) << row->extension;
  }
}

// A hint names a format by its row's words, so every row the sniffer can
// name has them, and no magic is longer than the sniffer reads.
TEST(FormatLists, EveryFormatWithAMagicSaysHowItLooks) {
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) {
    bool magic = false;
    for (const FormatMagic& m : row->magic) {
      if (m.kind == MAGIC_NONE) continue;
      magic = true;
      EXPECT_LE(m.length, 16u) << row->extension;
      EXPECT_GT(m.length, 0u) << row->extension;
    }
    EXPECT_EQ(magic, row->looksLike != nullptr) << row->extension;
  }
}

using SniffTest = ScratchTest;

// The sniffer trusts a header before a trailer, a trailer nearer the end
// before one farther from it, and a trailer before a volume descriptor; of
// the volume descriptors, a plain ISO's before a raw image's.
TEST_F(SniffTest, TrustsHeadersThenTrailersThenVolumeDescriptors) {
  const auto place = [](Bytes& file, size_t at, const std::string& bytes) {
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const std::string cd001("\001CD001", 6);
  const size_t size = 64 * 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> marks;  // negative: back from the end
    const char* expected;
  } cases[] = {
      {"nothing", {}, nullptr},
      {"header_and_trailers", {{0, "CISO"}, {-512, "koly"}, {-64, "bbis"}, {16 * 2048, cd001}}, "cso"},
      {"both_trailers", {{-512, "koly"}, {-64, "bbis"}, {16 * 2048, cd001}}, "uif"},
      {"dmg_trailer", {{-512, "koly"}, {16 * 2048, cd001}}, "dmg"},
      {"iso_and_raw", {{16 * 2048, cd001}, {16 * 2352 + 16, cd001}}, "iso"},
      {"raw_mode2", {{16 * 2352 + 24, cd001}}, "bin"},
      {"chd", {{0, "MComprHD"}}, "chd"},
      {"chd_cut_short", {{0, "MComprH"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file(size, 0x20);
    for (const auto& [at, bytes] : c.marks) place(file, at < 0 ? size - static_cast<size_t>(-at) : at, bytes);
    WriteFile(Path("image"), file);
    FileHandle* input = Open(Path("image").c_str(), MODE_OLDFILE);
    ASSERT_NE(input, nullptr);
    const char* sniffed = SniffFormat(input);
    const char* leading = "unset";
    EXPECT_EQ(SniffLeadingMagic(input, &leading), 0);
    Close(input);
    EXPECT_EQ(sniffed == nullptr ? std::string("null") : sniffed, c.expected == nullptr ? "null" : c.expected);
    // Only a header counts for the leading magic.
    const bool header = c.expected != nullptr && !c.marks.empty() && c.marks.front().first == 0;
    EXPECT_EQ(leading == nullptr ? std::string("null") : leading, header ? c.expected : "null");
  }
}

}  // namespace
