/*
 * Builds the texts the command line answers with: the main help, the help of mount and umount, and
 * the lines for a bad command line. The option descriptions are fixed literals, while the two
 * format lists in HelpText come from walking FormatTable, so a new row shows up there without an
 * edit here. The help functions and ParseErrorText only return strings; UsageError is the one that
 * prints, and its return value is the exit status the help texts give for a usage error.
 */
#include "cli/help.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "core/format_table.h"

namespace {

// The extensions of the rows that pass test, as words filled into lines
// of at most 78 columns after indent.
template <typename Test>
std::string Extensions(const char* indent, Test test) {
  // text collects the finished lines and line is the one being filled; a word that no longer fits
  // moves line into text and starts the next one.
  std::string text, line = indent;
  // The walk ends at the row whose extension is null, so the table has to keep that row last.
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) {
    if (!test(*row)) continue;
    // The 1 stands for the space before the word. With line at 74 characters, a 3-letter extension
    // gives 74 + 1 + 3 = 78 and stays; a 4-letter one gives 79 and opens a new line.
    if (line.size() + 1 + std::string(row->extension).size() > 78) {
      text += line + "\n";
      line = indent;
    }
    // A line longer than its indent already holds a word, and only then is a space put in between.
    line += (line.size() > std::string(indent).size() ? " " : "") + std::string(row->extension);
  }
  // The last line is still in line when the loop ends and has to be added here. If no row passes
  // test, the result is the indent and a newline.
  return text + line + "\n";
}

}  // namespace

std::string HelpText() {
  // The compiler joins these literals into one, so each line needs its own \n; without it two
  // lines of help run together. The options are listed by hand, and a changed option must be
  // changed here too.
  std::string text =
      "Usage: vellumix [OPTION]... IMAGE...\n"
      "  or:  vellumix mount IMAGE [DIR]   show IMAGE as NAME.iso in DIR, unconverted\n"
      "  or:  vellumix umount DIR          (see vellumix mount --help)\n"
      "Convert CD and DVD images to ISO beside each IMAGE, and optionally compress\n"
      "the ISO to CSO or ZSO.\n"
      "\n"
      " Operation:\n"
      "  -t, --test          decode and check every image completely; write nothing\n"
      "  -l, --info          say what each image is, from its headers and tables\n"
      "      --json          with --info: one JSON object per image\n"
      "  -k, --keep-going    go on with the next image after a failure\n"
      "\n"
      " Output:\n"
      "  -o, --output=FILE   write the ISO of the one IMAGE to FILE (- for standard\n"
      "                      output); a CSO goes beside it\n"
      "  -c, --stdout        write the ISO of the one IMAGE to standard output\n"
      "  -C, --output-dir=DIR\n"
      "                      write the outputs into DIR\n"
      "  -f, --force         replace existing outputs once the new ones are complete\n"
      "      --keep-partial, --no\n"
      "                      keep a failure's partial output as NAME.partial\n"
      "      --yes           delete a partial output without saying so (the default\n"
      "                      deletes it and says so)\n"
      "\n"
      " Compression:\n"
      "      --cso           also compress the ISO to CSO (the ISO stays)\n"
      "      --zso           also compress the ISO to ZSO (LZ4 blocks) instead\n"
      "  -0 ... -9           the same as --level 0 ... 9\n"
      "      --level=N       0 (zlib's default), 1..9 zlib's levels, 10..12\n"
      "                      libdeflate's (smaller, slower), 13 the smallest\n"
      "                      (libdeflate's 12 or Zopfli's, far slower); with\n"
      "                      --zso LZ4's 1..12, 13 as 12\n"
      "      --smallest      with --level 10..12: each block the smaller of\n"
      "                      libdeflate's and zlib's level 9\n"
      "  -T, --threads=N     threads for compression and block decoding\n"
      "                      (0, the default: one per core)\n"
      "\n"
      " Other:\n"
      "      --format=EXT    read every IMAGE as the format of extension EXT\n"
      "      --password=TEXT\n"
      "                      the password of protected DAA images (others may see\n"
      "                      it in ps; the question on a terminal is the safe way)\n"
      "      --password-file=FILE\n"
      "                      read that password from the first line of FILE\n"
      "                      (- for standard input); else from VELLUMIX_PASSWORD\n"
      "  -v, --verbose       a line per image: its format, the sizes, the time\n"
      "  -q, --quiet         no progress, no success line, no OK of --test\n"
      "  -h, --help          print this help and exit\n"
      "  -V, --version       print the version and exit\n"
      "\n"
      "Formats read, by extension (without regard to case):\n";
  text += Extensions("  ", [](const FormatEntry&) { return true; });
  text += "Formats written by --cso and --zso:\n";
  // A row counts as a written format when its compress member is set.
  text += Extensions("  ", [](const FormatEntry& row) { return row.compress != nullptr; });
  // The 128 + N form follows the shells' convention: SIGINT is signal 2, so Ctrl-C gives 130.
  text +=
      "\n"
      "Exit status: 0 success, 1 an image failed, 2 a usage error,\n"
      "128 + N stopped by signal N.\n";
  return text;
}

std::string MountHelpText(bool unmount) {
  if (unmount)
    return "Usage: vellumix umount DIR\n"
           "Unmount the image that vellumix mount shows in DIR.\n"
           "\n"
           "  -h, --help          print this help and exit\n";
  // The cache default is plain text here: 64M in powers of 1024 is 67,108,864 bytes. It does not
  // follow a change of the value made elsewhere.
  return "Usage: vellumix mount [OPTION]... IMAGE [DIR]\n"
         "Show IMAGE as one read-only file, NAME.iso, in DIR (by default a new folder\n"
         "beside the image, named after it), read on demand without converting it.\n"
         "\n"
         "  -f, --foreground    stay in the foreground; the log goes to stderr\n"
         "      --cache=SIZE    bytes of decoded blocks kept for reads (K, M, G, T:\n"
         "                      powers of 1024; default 64M)\n"
         "      --format=EXT    read IMAGE as the format of extension EXT\n"
         "      --password=TEXT\n"
         "                      the password of a protected DAA image\n"
         "      --password-file=FILE\n"
         "                      read that password from the first line of FILE\n"
         "                      (- for standard input); else from VELLUMIX_PASSWORD\n"
         "  -h, --help          print this help and exit\n"
         "\n"
         "vellumix umount DIR, fusermount3 -u DIR, SIGTERM or SIGINT end the mount.\n"
         "Exit status: 0 success, 1 the image or the mount failed, 2 a usage error.\n";
}

// Both strings are passed as arguments and not as the format, so a percent sign in a user's option
// or file name prints as it is. The text should come without a final newline, since one is added.
int UsageError(const std::string& text, const char* command) {
  std::fprintf(stderr, "vellumix: %s\nvellumix: Try '%s --help' for more information.\n", text.c_str(), command);
  return 2;
}

// Trailing newlines and spaces are trimmed so that the text fits UsageError, which ends the line
// itself. The test for empty comes first because back() on an empty string is undefined; a text of
// nothing but blanks ends up empty.
std::string ParseErrorText(const CLI::ParseError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}
