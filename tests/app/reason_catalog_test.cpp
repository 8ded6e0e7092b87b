// The reasons in the user's language: the catalog's "reason" entries, found
// by their English format, used only when they take the English arguments;
// the shipped German catalog against every phrase the engine's reasons are
// made of (as tools/reason_formats.py lists them); and a conversion's
// reason in German with its numbers filled in.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/catalog.h"
#include "app/catalog_file.h"
#include "app_support.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/archive/archive_reasons.h"
#include "formats/ecm/ecm_refusals.h"
#include "formats/sector/refusals.h"
#include "platform/dos.h"
#include "support/cso_encoder.h"
#include "support/help_flags.h"

namespace {

MoMessage ReasonMessage(const std::string& english, const std::string& text) { return {"reason\x04" + english, text}; }

class ReasonCatalogTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "XDG_DATA_DIRS"}) environment.Unset(name);
    environment.Set("XDG_DATA_HOME", Path("data"));
    ClearReason();
  }
  void TearDown() override {
    CloseCatalogInfo(info);
    ClearReason();
    ScratchTest::TearDown();
  }
  // The shipped German catalog, chosen as the program chooses it: by the
  // user's language, from the user's data folder.
  bool OpenShippedGerman() {
    const char* build = std::getenv("VELLUMIX_BUILD_DIR");
    if (build == nullptr) return false;
    const std::filesystem::path folder = dir_ / "data" / "vellumix" / "catalogs" / "de";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::string(build) + "/catalogs/de/Vellumix.catalog", folder / "Vellumix.catalog",
                               std::filesystem::copy_options::overwrite_existing);
    environment.Set("LANG", "de_DE.UTF-8");
    OpenCatalogInfo(info, "Vellumix.catalog");
    return info.catalog != nullptr;
  }
  EnvironmentGuard environment;
  CatalogInfo info;
};

TEST(FormatArguments, ListTheArgumentsInArgumentOrder) {
  struct Case {
    const char* format;
    bool ok;
    const char* arguments;
  };
  const Case cases[] = {
      {"block %u of %u does not inflate (%s)", true, "u u s "},
      {"no numbers, 100%% sure", true, ""},
      {"%llu at 0x%08llx, %-5ld %zu %lld", true, "llu llx ld zu lld "},
      {"%2$s hat %1$llu", true, "llu s "},                 // numbered: the order of the arguments, not of the text
      {"%1$u, %1$u und %2$s", true, "u s "},               // one argument used twice
      {"the track \"%.*s\" does not read", true, "* s "},  // the precision is an int argument
      {"%1$u und %s", false, ""},                          // numbered and plain mixed
      {"%1$u und %3$s", false, ""},                        // argument 2 skipped: its type is unknown
      {"%1$u und %1$s", false, ""},                        // one argument, two types
      {"%*d", false, ""},
      {"%n", false, ""},
      {"ends in %", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::string arguments;
    EXPECT_EQ(FormatArguments(c.format, arguments), c.ok);
    if (c.ok) {
      EXPECT_EQ(arguments, c.arguments);
    }
  }
}

// Refuse and FileFailure's context take the installed catalog's phrase for
// their English format, in the arguments' order the translation gives, and
// keep the English where the translation would take other arguments.
TEST_F(ReasonCatalogTest, ARefusalSaysItsReasonInTheCatalogsLanguage) {
  struct Case {
    const char* name;
    std::function<void()> refuse;
    const char* text;  // with the catalog installed
    const char* english;
  };
  const Case cases[] = {
      {"same order", [] { Refuse(1, nullptr, 0, "block %u of %u does not inflate (%s)", 3u, 8u, "invalid"); },
       "Block 3 von 8 lässt sich nicht entpacken (invalid)", "block 3 of 8 does not inflate (invalid)"},
      {"numbered", [] { Refuse(1, nullptr, 0, "track %u names file %s", 2u, "a.bin"); }, "die Datei a.bin nennt Spur 2",
       "track 2 names file a.bin"},
      {"wrong conversions", [] { Refuse(1, nullptr, 0, "sector %llu is bad", 7ull); }, "sector 7 is bad",
       "sector 7 is bad"},
      {"not in the catalog", [] { Refuse(1, nullptr, 0, "hunk %u", 4u); }, "hunk 4", "hunk 4"},
      {"file failure's context",
       [] {
         SetIoErr(ERROR_OBJECT_NOT_FOUND);
         FileFailure("movie.d00", "volume %d of %s", 2, "movie.daa");
       },
       "object not found (Band 2 von movie.daa)", "object not found (volume 2 of movie.daa)"},
  };
  const Bytes mo =
      BuildMo({HeaderMessage("UTF-8"), IdMessage(201, "Fehler"),
               ReasonMessage("block %u of %u does not inflate (%s)", "Block %u von %u lässt sich nicht entpacken (%s)"),
               ReasonMessage("track %u names file %s", "die Datei %2$s nennt Spur %1$u"),
               ReasonMessage("sector %llu is bad", "Sektor %s ist fehlerhaft"),  // would read a number as text
               ReasonMessage("volume %d of %s", "Band %d von %s")});
  WriteFile(Path("reasons.catalog"), mo);
  for (bool installed : {true, false}) {
    if (installed)
      ASSERT_TRUE(OpenCatalogFile(info, Path("reasons.catalog").c_str()));
    else
      CloseCatalogInfo(info);  // closing the catalog ends the translation
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (installed ? ", installed" : ", closed"));
      ClearReason();
      c.refuse();
      const char* want = installed ? c.text : c.english;
      if (std::string(c.name) == "file failure's context") {
        // The system's text stays as the system gives it; the context is translated.
        const std::string text = JobState.reason.text;
        const std::string context = text.substr(text.find(" ("));
        EXPECT_EQ(context, std::string(want).substr(std::string(want).find(" (")));
      } else {
        EXPECT_STREQ(JobState.reason.text, want);
      }
    }
  }
  EXPECT_STREQ(GetString(MSG_ERROR), "Error") << "the message ids keep working beside the reasons";
}

// Every phrase the extraction lists has a German text taking the same
// arguments (same types, count and, unless numbered, order) and the same
// number of words put in ("{}").
TEST_F(ReasonCatalogTest, TheShippedGermanCatalogTranslatesEveryReasonPhrase) {
  if (std::getenv("VELLUMIX_BUILD_DIR") == nullptr) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  ASSERT_TRUE(OpenShippedGerman());
  const std::string command = "python3 '" + SourceDirectory() + "/tools/reason_formats.py' '" + SourceDirectory() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> phrases;
  std::string line;
  for (int c; (c = std::fgetc(pipe)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    // The list gives the phrases as C strings: \" and \\ stand for themselves.
    std::string phrase;
    for (size_t i = 0; i < line.size(); ++i)
      phrase.push_back(line[i] == '\\' && i + 1 < line.size() ? line[++i] : line[i]);
    phrases.push_back(phrase);
    line.clear();
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_GT(phrases.size(), 250u) << "the extraction found too few phrases to be reading the sources";

  auto holes = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + 2)) ++n;
    return n;
  };
  for (const std::string& phrase : phrases) {
    SCOPED_TRACE(phrase);
    const auto it = std::find_if(info.catalog->reasons.begin(), info.catalog->reasons.end(),
                                 [&](const CatalogReason& r) { return r.english == phrase; });
    ASSERT_NE(it, info.catalog->reasons.end()) << "no German text";
    std::string english, german;
    ASSERT_TRUE(FormatArguments(phrase.c_str(), english));
    ASSERT_TRUE(FormatArguments(it->text.c_str(), german)) << it->text;
    EXPECT_EQ(german, english) << it->text;
    EXPECT_EQ(holes(it->text), holes(phrase)) << it->text;
    EXPECT_STREQ(FindCatalogReason(*info.catalog, phrase.c_str()), it->text.c_str());
  }
}

// A block that does not inflate, converted with the German catalog chosen
// by the user's language: the reason in German, with the block, the count
// and the byte filled in, and zlib's own words as zlib gives them.
TEST_F(ReasonCatalogTest, AConversionsReasonIsInGermanWithItsNumbers) {
  if (std::getenv("VELLUMIX_BUILD_DIR") == nullptr) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  ASSERT_TRUE(OpenShippedGerman());
  std::vector<CsoFixtureBlock> blocks;
  for (uint32_t k = 0; k < 8; ++k) blocks.push_back({TextBytes(2048, 10 + k)});
  blocks[3] = {{0xFF, 0xFF, 0xFF, 0xFF}, CsoFixtureBlock::Raw};  // a final block of the reserved type 3
  const CsoFile cso = BuildCso(blocks);
  WriteFile("disc.cso", cso.bytes);
  RecordingShell shell;
  EXPECT_FALSE(ConvertImage(&shell, "disc.cso"));
  EXPECT_EQ(JobState.errorMessageId, MSG_ZLIB_ERROR);
  const std::string want = "Block 3 von 8 bei Byte " + std::to_string(cso.blockOffsets[3]) +
                           " lässt sich nicht entpacken (invalid block type)";
  EXPECT_EQ(std::string(JobState.reason.text), want);
  EXPECT_EQ(JobState.reason.file, "disc.cso");
  EXPECT_FALSE(Exists("disc.iso"));
}

// The families' helpers over their lists of reasons translate as Refuse
// does (an archive reason once went to Refuse already formatted, in
// English).
TEST_F(ReasonCatalogTest, EveryFamilysListOfReasonsIsSaidInGerman) {
  ASSERT_TRUE(OpenShippedGerman());
  const std::string german = "die Datei endet bei Byte 10, mitten in X";
  ClearReason();
  EXPECT_EQ(RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::EndsInside, "a.daa", 10, 10ULL, "X"),
            ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(std::string(JobState.reason.text), german);
  ClearReason();
  RefuseSector(SectorRefusal::ShortHeader, "a.bin", 10, 10ULL, "X");
  EXPECT_EQ(std::string(JobState.reason.text), german);
  ClearReason();
  RefuseEcm(EcmRefusal::EndsInTag, 10, 10ULL);
  EXPECT_NE(std::string(JobState.reason.text).find("die Datei endet bei Byte 10"), std::string::npos)
      << JobState.reason.text;
  ClearReason();
}

}  // namespace
