// The manual pages: every flag the command line's --help lists is an entry
// of vellumix.1's OPTIONS, and both pages are well-formed roff.
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/help_flags.h"
#include "support/support.h"

namespace {

// A file that can't be opened gives an empty string, not an error, so a caller sees a missing page
// only as one without text or entries.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wraps text in single quotes for the shell, so blanks and $ in a path stay literal. A single
// quote can't be escaped inside them: it closes the string, adds an escaped quote and opens it
// again, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A line of roff as the reader sees it: the macro name dropped, font
// changes and quotes removed, "\-" as a plain dash.
std::string PlainText(std::string line) {
  // A macro line with no argument, such as a bare .TP, becomes empty; ".SH OPTIONS" becomes
  // "OPTIONS".
  if (!line.empty() && line[0] == '.') {
    const size_t blank = line.find(' ');
    line = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  }
  // Takes \f[name], \f(XX and \fX. The one-character form must stay last: tried first, it would
  // match only "\f[" and leave the rest of the name in the text.
  line = std::regex_replace(line, std::regex(R"(\\f(\[[^\]]*\]|\(..|.))"), "");
  line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
  line = std::regex_replace(line, std::regex(R"(\\&|")"), "");
  return line;
}

// The flags named in the tags of the .TP entries of a section (OPTIONS).
std::set<std::string> OptionTags(const std::string& page, const std::string& section = "OPTIONS") {
  std::set<std::string> tags;
  std::istringstream lines(page);
  std::string line;
  bool inOptions = false, tagNext = false;
  // The first group keeps a dash inside a word from starting a flag. It uses up the character
  // before the flag, so the name itself is group 2.
  static const std::regex name(R"((^|[^A-Za-z0-9-])(--?[A-Za-z0-9]+(-[A-Za-z0-9]+)*))");
  while (std::getline(lines, line)) {
    if (line.rfind(".SH", 0) == 0) {
      inOptions = PlainText(line) == section;
      continue;
    }
    if (!inOptions) continue;
    if (line.rfind(".TP", 0) == 0) {
      tagNext = true;
      continue;
    }
    // Only the line right after .TP is a tag; flags mentioned in the description below it don't
    // count as entries.
    if (!tagNext) continue;
    tagNext = false;
    const std::string text = PlainText(line);
    // One tag can name several flags: ".BR \-f ", " \-\-force" reads as "-f ,  --force" and adds
    // both.
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) tags.insert((*it)[2]);
  }
  return tags;
}

// The flags in the first column of the README's table of flags: the rows
// that start with one ("| `-f`, `--force` | ...", "| `--keep-partial` (or
// `--no`) | ...").
std::set<std::string> ReadmeTableFlags(const std::string& readme) {
  std::set<std::string> flags;
  std::istringstream lines(readme);
  std::string line;
  // A name must follow a backtick directly and ends at the first blank, so `--output FILE` gives
  // --output.
  static const std::regex name(R"(`(--?[A-Za-z0-9]+(-[A-Za-z0-9]+)*))");
  while (std::getline(lines, line)) {
    if (line.rfind("| `-", 0) != 0) continue;
    // Cuts the row before its second column, so flags mentioned in the explanation aren't taken
    // for rows of their own.
    const std::string cell = line.substr(0, line.find(" |", 1));
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) flags.insert((*it)[1]);
  }
  return flags;
}

}  // namespace

TEST(HelpFlags, ReadsTheFlagsOfEachHelpLayout) {
  struct Case {
    const char* layout;
    const char* help;
    std::set<std::string> flags;
  };
  // Sets are compared exactly, so the decoys matter: the dashes in "[0 - 9]", --cso and -x in
  // descriptions, and flags in prose must not appear. --no does count, as it stands before the
  // description.
  const Case cases[] = {
      {"comma lists and placeholders with dashes",
       "Usage: vellumix [OPTIONS] IMAGE...\n\nPositionals:\n  IMAGE TEXT ... REQUIRED     Images\n\nOptions:\n"
       "  -h,--help                   Print this help message and exit\n"
       "  --level INT:INT in [0 - 9]  CSO level, needs --cso\n"
       "  --yes Excludes: --no        Delete\n"
       "  --threads UINT:UINT in [1 - 1024]\n"
       "                              Threads (default: one per core; see -x)\n",
       {"-h", "--help", "--level", "--yes", "--no", "--threads"}},
      {"blank after the comma, values after '=' or a blank",
       "  -o, --output FILE    where the ISO goes\n  -C, --output-dir=DIR where they go\n\t--keep-going\tgo on\n",
       {"-o", "--output", "-C", "--output-dir", "--keep-going"}},
      {"prose that mentions flags", "Run with --help for more.\n  The --cso flag - see below.\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(FlagsOfHelp(c.help), c.flags);
  }
}

TEST(ManPage, EveryFlagOfHelpIsAnOption) {
  const char* bin = std::getenv("VELLUMIX_BIN");
  if (bin == nullptr) GTEST_SKIP() << "VELLUMIX_BIN does not name the program";
  // Starts as a failure, so a call that never sets it can't pass the check below.
  int status = -1;
  const std::string help = CaptureOutput(Quoted(bin) + " --help", &status);
  ASSERT_EQ(status, 0) << help;
  const std::set<std::string> flags = FlagsOfHelp(help);
  // An empty set would let the loop below pass without checking anything.
  ASSERT_TRUE(flags.count("--help") && flags.count("--version")) << "the help text was not understood:\n" << help;

  const std::string page = ReadText(SourceDirectory() + "/docs/vellumix.1");
  ASSERT_FALSE(page.empty());
  const std::set<std::string> tags = OptionTags(page);
  // The check runs one way: an entry for a flag that --help doesn't list passes. EXPECT rather
  // than ASSERT lets one run report every missing flag.
  for (const std::string& flag : flags) EXPECT_TRUE(tags.count(flag)) << flag << " is not an entry of OPTIONS";
}

// vellumix mount's own flags are entries of the page's MOUNTING section.
TEST(ManPage, EveryFlagOfMountHelpIsAnEntryOfMounting) {
  const char* bin = std::getenv("VELLUMIX_BIN");
  if (bin == nullptr) GTEST_SKIP() << "VELLUMIX_BIN does not name the program";
  int status = -1;
  const std::string help = CaptureOutput(Quoted(bin) + " mount --help", &status);
  ASSERT_EQ(status, 0) << help;
  std::set<std::string> flags = FlagsOfHelp(help);
  ASSERT_TRUE(flags.count("--cache") && flags.count("--help")) << "the help text was not understood:\n" << help;
  EXPECT_EQ(help.find("Excludes"), std::string::npos) << help;  // the page is ours, not the option library's
  flags.erase("-h");
  flags.erase("--help");  // the program's --help is in OPTIONS
  // An unreadable page needs no check of its own here: it has no tags, so each remaining flag
  // fails.
  const std::set<std::string> tags = OptionTags(ReadText(SourceDirectory() + "/docs/vellumix.1"), "MOUNTING");
  for (const std::string& flag : flags) EXPECT_TRUE(tags.count(flag)) << flag << " is not an entry of MOUNTING";
}

// The README's table of flags says what --help says: every flag has its row.
TEST(Readme, EveryFlagOfHelpHasARowInTheFlagTable) {
  const char* bin = std::getenv("VELLUMIX_BIN");
  if (bin == nullptr) GTEST_SKIP() << "VELLUMIX_BIN does not name the program";
  const std::set<std::string> flags = FlagsOfHelp(CaptureOutput(Quoted(bin) + " --help"));
  // The exit status isn't collected here; finding these two flags shows that the help was printed
  // and parsed.
  ASSERT_TRUE(flags.count("--help") && flags.count("--password-file"));
  // Tries the table reader on known rows first: --cso sits in a second column and the last row
  // doesn't start with a flag, so neither may show up.
  EXPECT_EQ(ReadmeTableFlags("| `-o`, `--output FILE` | x `--cso` |\n| `--keep-partial` (or `--no`) | y |\n"
                             "| Key | `--not-a-row` |\n"),
            (std::set<std::string>{"-o", "--output", "--keep-partial", "--no"}));
  const std::set<std::string> rows = ReadmeTableFlags(ReadText(SourceDirectory() + "/README.md"));
  for (const std::string& flag : flags) EXPECT_TRUE(rows.count(flag)) << flag << " has no row in the README's table";
}

TEST(ManPage, OptionTagsAreReadFromTheOptionsSectionOnly) {
  const std::string page =
      ".SH DESCRIPTION\n.TP\n.B \\-\\-elsewhere\ntext\n.SH OPTIONS\n.TP\n.BR \\-f \", \" \\-\\-force\nReplace.\n"
      ".TP\n\\fB\\-\\-level\\fR \\fIN\\fR\nText naming \\-\\-cso.\n.TP\n.BI \\-\\-format \" EXT\"\nx\n.SH FILES\n";
  // --elsewhere is a tag in another section and --cso is only in a description; exact equality
  // catches either one leaking in.
  EXPECT_EQ(OptionTags(page), (std::set<std::string>{"-f", "--force", "--level", "--format"}));
}

TEST(ManPage, BothPagesAreWellFormed) {
  // "command -v" prints nothing when the shell can't find groff.
  if (CaptureOutput("command -v groff").empty()) GTEST_SKIP() << "groff is not installed";
  for (const char* name : {"vellumix.1", "vellumix-gui.1"}) {
    SCOPED_TRACE(name);
    const std::string path = SourceDirectory() + "/docs/" + name;
    int status = -1;
    // The order of redirections matters: stderr first joins the captured output, then stdout alone
    // is dropped. Swapped, the warnings would be lost too.
    const std::string warnings =
        CaptureOutput("groff -man -ww -z -Tutf8 " + Quoted(path) + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0);
    // groff can warn and still exit with 0, so the status alone isn't enough.
    EXPECT_EQ(warnings, "");
    const std::string page = ReadText(path);
    // Headings are matched as raw text, so a quoted one such as .SH "EXIT STATUS" would count as
    // absent; their order isn't checked.
    for (const char* section : {".SH NAME", ".SH SYNOPSIS", ".SH DESCRIPTION", ".SH EXIT STATUS", ".SH FILES"})
      EXPECT_NE(page.find(section), std::string::npos) << section;
  }
}
