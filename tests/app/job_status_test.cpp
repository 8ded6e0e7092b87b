// The texts the window derives: sizes and times on the status line, the
// desktop's scale factor, and the file requester's filters.
#include <set>
#include <sstream>

#include "app/desktop_scale.h"
#include "app/file_filter.h"
#include "app/job_status.h"
#include "core/format_table.h"
#include "support/support.h"

// Table-driven tests pair inputs with the exact text or number expected from the size, duration,
// scale and file filter functions. The first two tests compare results directly, while the filter
// test splits the returned text into lines and tab-separated fields before checking it. Extension
// lists are compared as sets, so their order and any repeats do not matter.
TEST(StatusTexts, SizesAndDurationsReadAsPeopleWriteThem) {
  // Units step by 1000, and rounding can move a value up a unit: 999'499 stays at 999 kB, but
  // 999'500 becomes 1.0 MB. Likewise 9.96 GB loses its decimal and reads 10 GB.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 bytes"},           {999, "999 bytes"},
      {1000, "1.0 kB"},         {40960, "41 kB"},
      {999'499, "999 kB"},      {999'500, "1.0 MB"},
      {734'003'200, "734 MB"},  {4'700'000'000, "4.7 GB"},
      {9'960'000'000, "10 GB"}, {2'000'000'000'000'000, "2000 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(SizeText(bytes), text) << bytes;
  // Milliseconds are cut, not rounded, so one nanosecond short of a second still reads 999 ms.
  const std::pair<int64_t, const char*> times[] = {
      {0, "0 ms"},
      {350'000'000, "350 ms"},
      {999'999'999, "999 ms"},
      {1'000'000'000, "1 s"},
      {4'400'000'000, "4 s"},
      {59'499'000'000, "59 s"},
      {125'000'000'000, "2 min 5 s"},
  };
  for (const auto& [ns, text] : times) EXPECT_EQ(DurationText(ns), text) << ns;
}

// A usable first argument wins even over a DPI of 96; an empty, zero or non-numeric one falls
// through to DPI divided by 96. Results stay within 1 to 4: 72 gives 1 and 960 gives 4.
TEST(DesktopScaleTest, TakesGdkScaleThenXftDpi) {
  struct Case {
    const char* gdkScale;
    const char* xftDpi;
    double scale;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1}, {"2", nullptr, 2},   {nullptr, "192", 2}, {nullptr, "144", 1.5}, {nullptr, "96", 1},
      {"2", "96", 2},        {"", "192", 2},      {"x", "192", 2},     {"0", "192", 2},       {"-2", nullptr, 1},
      {nullptr, "72", 1},    {nullptr, "960", 4}, {"2x", nullptr, 1},  {nullptr, "192 ", 2},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(DesktopScale(c.gdkScale, c.xftDpi), c.scale)
        << (c.gdkScale ? c.gdkScale : "-") << " " << (c.xftDpi ? c.xftDpi : "-");
}

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The extensions of a "*.{a,b,c}" pattern.
std::set<std::string> Extensions(const std::string& pattern) {
  std::set<std::string> found;
  // An empty pattern fails the prefix test first, so back() is never called on it.
  if (pattern.rfind("*.{", 0) != 0 || pattern.back() != '}') return found;
  // Dropping four characters removes the opening three and the closing brace: "*.{iso,bin}" leaves
  // "iso,bin".
  std::istringstream in(pattern.substr(3, pattern.size() - 4));
  for (std::string word; std::getline(in, word, ',');) found.insert(word);
  return found;
}

}  // namespace

// The disc image filter names every extension of the format table, so a
// format added to the table is offered without another edit; the PATTERN
// tool type's filter comes first when it narrows anything.
TEST(FileFilterTest, OffersEveryFormatOfTheTableAfterTheToolTypesPattern) {
  std::set<std::string> table;
  // A null extension ends the table.
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) table.insert(row->extension);
  ASSERT_GT(table.count("chd") + table.count("zso"), 1u);

  struct Case {
    const char* pattern;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"#?", {"Disc images", "All files"}},
      {"#?.(iso|bin)", {"*.{iso,bin}", "Disc images", "All files"}},
      {"~(#?.txt)", {"Disc images", "All files"}},  // widens to every file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::vector<std::string> lines = Lines(FileFilters(4, c.pattern));
    // Stopping on a mismatch keeps the label index and the later size() - 2 in range.
    ASSERT_EQ(lines.size(), c.labels.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t tab = lines[i].find('\t');
      ASSERT_NE(tab, std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(0, tab), c.labels[i]);
    }
    // Counting from the end finds the disc images with or without a leading pattern filter.
    const std::string& images = lines[lines.size() - 2];
    EXPECT_EQ(Extensions(images.substr(images.find('\t') + 1)), table);
    EXPECT_EQ(lines.back(), "All files\t*");
  }
}
