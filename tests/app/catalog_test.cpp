// The message catalog: reading gettext binary catalogs, finding one for the
// user's languages, the fallback to the built-in texts, the code set, and
// the menu's localisation.
#include "app/catalog.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/locations.h"
#include "app/main_window.h"
#include "app_support.h"
#include "core/messages.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "support/help_flags.h"

using namespace std::string_literals;

namespace {

// The span borrows the bytes. A temporary from BuildMo may be passed directly, since it lives
// until the end of the full expression that parses it.
std::span<const uint8_t> View(const Bytes& b) { return std::span<const uint8_t>(b.data(), b.size()); }

// Gives a test its own user and system data folders inside the scratch directory, and a
// CatalogInfo that is closed afterwards. Tests install catalogs, choose a language through the
// environment, and then open info; the order matters because the search reads both.
class CatalogTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "XDG_DATA_DIRS"}) environment.Unset(name);
    // Both data locations point into the scratch directory, so catalogs installed on the machine
    // under its usual data folders do not take part in the search.
    environment.Set("XDG_DATA_HOME", Path("data"));
    environment.Set("XDG_DATA_DIRS", Path("system"));
  }
  void TearDown() override {
    // GetString takes no CatalogInfo, so an open catalog acts beyond this object. Closing it gives
    // the next test the built-in texts again.
    CloseCatalogInfo(info);
    ScratchTest::TearDown();
  }
  // Puts a catalog for language into the user's data directory.
  void Install(const std::string& language, const Bytes& catalog, const std::string& base = "data") {
    // With language "de" and base "system" this is system/vellumix/catalogs/de under the scratch
    // directory.
    std::filesystem::path folder = dir_ / base / "vellumix" / "catalogs" / language;
    std::filesystem::create_directories(folder);
    WriteFile((folder / "Vellumix.catalog").string(), catalog);
  }
  EnvironmentGuard environment;
  CatalogInfo info;
};

// Holds just a few ids, so tests can also see the fallback, as with id 103. The literal for 101 is
// split after \x9C because the letters b and e are hex digits and would be read as part of the
// escape.
Bytes GermanCatalog() {
  return BuildMo({HeaderMessage("UTF-8"), IdMessage(0, "_Los!"),
                  IdMessage(101,
                            "\xC3\x9C"
                            "ber..."),
                  IdMessage(201, "Fehler"), IdMessage(208, "Löschen?")});
}

}  // namespace

TEST(CatalogFile, ReadsMessagesByTheirIdInEitherByteOrder) {
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian);
    Catalog catalog;
    // The s suffix keeps the text behind the embedded NUL: the translation of id 12 is stored with
    // length 11, while a plain literal would end after "zwei".
    const Bytes file = BuildMo({HeaderMessage("ISO-8859-15"), IdMessage(207, "keine Datei"),
                                IdMessage(3, "Ausgabe", "Output"), IdMessage(12, "zwei\0Formen"s, "a\0b"s)},
                               bigEndian);
    ASSERT_EQ(ParseCatalog(View(file), catalog), CatalogStatus::Ok);
    EXPECT_EQ(catalog.codeSet, 111u);
    EXPECT_STREQ(FindCatalogText(catalog, 207), "keine Datei");
    EXPECT_STREQ(FindCatalogText(catalog, 3), "Ausgabe");
    EXPECT_STREQ(FindCatalogText(catalog, 12), "zwei") << "a plural entry gives its first form";
    EXPECT_EQ(FindCatalogText(catalog, 208), nullptr);
  }
}

TEST(CatalogFile, KeepsOnlyMessagesWithADecimalIdAndAText) {
  Catalog catalog;
  // Of these entries one survives. The two with id 5 differ in their msgid, so BuildMo places "a"
  // before "b" and the earlier one is kept. 99999999999 is above 2147483647, the largest id an
  // int32_t can hold.
  const Bytes file = BuildMo({HeaderMessage("UTF-8"),
                              {"plain msgid without context", "ignored"},
                              IdMessage(5, "first", "a"),
                              IdMessage(5, "second", "b"),
                              {"x5\x04msgid", "not a number"},
                              {"-5\x04msgid", "no sign allowed"},
                              {"99999999999\x04msgid", "beyond 31 bits"},
                              IdMessage(6, "")});
  ASSERT_EQ(ParseCatalog(View(file), catalog), CatalogStatus::Ok);
  ASSERT_EQ(catalog.texts.size(), 1u);
  EXPECT_EQ(catalog.texts[0].id, 5);
  EXPECT_EQ(catalog.texts[0].text, "first");
  EXPECT_EQ(FindCatalogText(catalog, 6), nullptr) << "an empty translation keeps the built-in text";
}

TEST(CatalogFile, ACatalogWithoutCharsetIsInTheBuiltInCodeSet) {
  Catalog catalog;
  ASSERT_EQ(ParseCatalog(View(BuildMo({IdMessage(1, "x")})), catalog), CatalogStatus::Ok);
  EXPECT_EQ(catalog.codeSet, MIB_ISO_8859_1);
  // CHARSET is the placeholder that gettext templates carry until a translator names a real set,
  // so it counts as a declared but unknown charset, unlike a missing header.
  ASSERT_EQ(ParseCatalog(View(BuildMo({HeaderMessage("CHARSET"), IdMessage(1, "x")})), catalog),
            CatalogStatus::UnknownCharset);
  // The same Catalog held one text from the parse before, so this also shows that a refused file
  // leaves no older texts behind.
  EXPECT_TRUE(catalog.texts.empty());
}

TEST(CatalogFile, RefusesDamagedFilesWithoutReadingOutside) {
  const Bytes good = BuildMo({HeaderMessage("UTF-8"), IdMessage(0, "_Los!"), IdMessage(1, "_Ok")});
  // Overwrites one little-endian word in a copy of the good file. Offsets 0, 4, 8 and 12 are the
  // magic, revision, count and originals table; 28 and 32 are the length and offset of the first
  // original.
  const auto patched = [&](size_t at, uint32_t value) {
    Bytes b = good;
    PutLe32(b.data() + at, value);
    return b;
  };
  // Three messages, the header included, have two tables of 24 bytes each behind the 28-byte file
  // header, which puts the strings at 76.
  const uint32_t stringsAt = 28 + 2 * 8 * 3;
  struct Case {
    const char* what;
    Bytes file;
    CatalogStatus status;
  };
  // Several values are chosen to wrap in 32 bits: a count of 0x40000000 times 8 gives 0 there. The
  // first original is the empty header key, so raising its length to 1 makes its end fall on the
  // "0" of the next string instead of a NUL. The 2 MiB file of zeros has no magic either, so
  // TooLarge shows that the size is judged first.
  const Case cases[] = {
      {"empty", Bytes{}, CatalogStatus::BadMagic},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 20), CatalogStatus::BadMagic},
      {"wrong magic", patched(0, 0x12345678), CatalogStatus::BadMagic},
      {"unknown major revision", patched(4, 2u << 16), CatalogStatus::BadRevision},
      {"count past the file", patched(8, 0x40000000), CatalogStatus::Truncated},
      {"count overflowing the table", patched(8, 0xFFFFFFFF), CatalogStatus::Truncated},
      {"originals table outside", patched(12, 0xFFFFFFF0), CatalogStatus::Truncated},
      {"string offset outside", patched(28 + 4, 0xFFFFFFFF), CatalogStatus::Truncated},
      {"string length outside", patched(28, 0xFFFFFFFF), CatalogStatus::Truncated},
      {"string without its NUL", patched(28, 1), CatalogStatus::Truncated},
      {"cut in the strings", Bytes(good.begin(), good.begin() + stringsAt + 4), CatalogStatus::Truncated},
      {"far too large", Bytes(2 << 20, 0), CatalogStatus::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Catalog catalog;
    EXPECT_EQ(ParseCatalog(View(c.file), catalog), c.status);
    EXPECT_TRUE(catalog.texts.empty());
  }
}

TEST(Charset, NamesAndConversionToUtf8) {
  // Spelling varies in case and punctuation, and names that differ only so share a number. A
  // result of 0 stands for a name that is not known.
  const std::pair<const char*, uint32_t> names[] = {
      {"UTF-8", 106},         {"utf8", 106},   {"ISO-8859-1", 4}, {"latin1", 4},  {"ISO_8859-15", 111},
      {"windows-1252", 2252}, {"US-ASCII", 3}, {"KOI8-R", 2084},  {"CHARSET", 0}, {"", 0},
  };
  for (const auto& [name, mib] : names) EXPECT_EQ(CharsetMib(name), mib) << name;

  struct Case {
    uint32_t mib;
    std::string in, out;
  };
  // The bytes EF BF BD are the replacement character. Each byte of the overlong pair C0 AF gets
  // its own, while an unfinished character at the end is dropped. Byte A4 is the euro sign in
  // ISO-8859-15 but not in ISO-8859-1, so that case tells sets 111 and 4 apart.
  const Case cases[] = {
      {4,
       "Gr\xFC\xDF"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {106, "\xC3\xBC ok", "\xC3\xBC ok"},
      {106, "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {106, "overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {106, "cut \xC3", "cut "},           // a text cut to its buffer mid-character
      {2252, "\x80 5", "\xE2\x82\xAC 5"},  // through the system's converter
      {111, "\xA4", "\xE2\x82\xAC"},
      {3, "a\xE9", "a\xEF\xBF\xBD"},
      {999, "a\xE9", "a\xEF\xBF\xBD"},  // an unknown set keeps only ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(ToUtf8(c.mib, c.in), c.out) << c.mib << " " << c.in;
}

TEST(Locations, PreferredLanguagesFollowTheGettextRules) {
  EnvironmentGuard environment;
  struct Case {
    const char *language, *all, *messages, *lang;
    std::vector<std::string> languages;
  };
  // LC_ALL wins over LC_MESSAGES, and that over LANG. The winner is the locale, and the LANGUAGE
  // list goes in front of it, unless the locale is unset or C. "C.UTF-8" counts as C, but
  // "POSIXLY" is an ordinary name, so a matching beginning is not enough.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de_DE.UTF-8"}},
      {"fr:de", nullptr, nullptr, "en_GB.UTF-8", {"fr", "de", "en_GB.UTF-8"}},
      {nullptr, "it_IT", "es_ES", "de_DE", {"it_IT"}},
      {nullptr, nullptr, "es_ES", "de_DE", {"es_ES"}},
      {"de", "C", nullptr, "de_DE", {}},  // a C locale turns translation off
      {"de", nullptr, nullptr, nullptr, {}},
      {"de", nullptr, nullptr, "C.UTF-8", {}},
      {"::de::", nullptr, nullptr, "POSIXLY", {"de", "POSIXLY"}},
      {"../../etc:de", nullptr, nullptr, "de_AT", {"de", "de_AT"}},  // no path parts in a name
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> variables[] = {
        {"LANGUAGE", c.language}, {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}};
    // All four variables are set or removed for each case, so no value from the case before, or
    // from the user's own shell, can decide the result.
    for (const auto& [name, value] : variables) {
      if (value != nullptr)
        environment.Set(name, value);
      else
        environment.Unset(name);
    }
    EXPECT_EQ(PreferredLanguages(), c.languages) << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
  // The code set is dropped first. After that the territory weighs more than the modifier: de_DE
  // comes before de@euro, and the bare language is last.
  EXPECT_EQ(LanguageVariants("de_DE.UTF-8@euro"),
            (std::vector<std::string>{"de_DE.UTF-8@euro", "de_DE@euro", "de_DE", "de@euro", "de"}));
  EXPECT_EQ(LanguageVariants("de"), std::vector<std::string>{"de"});
}

TEST_F(CatalogTest, WithoutACatalogTheBuiltInTextsStay) {
  environment.Set("LANG", "de_DE.UTF-8");
  OpenCatalogInfo(info, "Vellumix.catalog");
  // Finding no catalog is a normal outcome: the pointer stays null and the code set is 4, the
  // number for ISO-8859-1.
  EXPECT_EQ(info.catalog, nullptr);
  EXPECT_EQ(info.codeSet, 4u);
  EXPECT_STREQ(GetString(MSG_DELETE_PARTIAL), "Delete partial output file?");
  EXPECT_STREQ(GetString(MSG_GO), "_Go!");
}

TEST_F(CatalogTest, TheUsersLanguageFindsItsCatalogAndMissingIdsFallBack) {
  Install("de", GermanCatalog());
  environment.Set("LANG", "de_DE.UTF-8");
  // Just the folder "de" exists, so the search has to go past the longer variants of de_DE.UTF-8
  // to reach it.
  OpenCatalogInfo(info, "Vellumix.catalog");
  ASSERT_NE(info.catalog, nullptr);
  EXPECT_EQ(info.path, Path("data/vellumix/catalogs/de/Vellumix.catalog"));
  EXPECT_EQ(info.codeSet, 106u);
  EXPECT_STREQ(GetString(MSG_GO), "_Los!");
  EXPECT_STREQ(GetString(MSG_DELETE_PARTIAL), "Löschen?");
  EXPECT_STREQ(GetString(MSG_NO_FILE), "no diskimage file selected") << "an id the catalog lacks";
  EXPECT_STREQ(GetBuiltinString(MSG_GO), "_Go!");
  // TearDown closes info once more, so CloseCatalogInfo has to accept an info that is already
  // closed.
  CloseCatalogInfo(info);
  EXPECT_STREQ(GetString(MSG_GO), "_Go!") << "closing removes the translations";
  EXPECT_EQ(info.codeSet, 4u);
}

TEST_F(CatalogTest, LanguagesAreTriedInOrderAndDamagedCatalogsPassed) {
  Install("fr", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 't', 'a', 'l', 'o', 'g'});
  // German is put in the system folder and Italian in the user's. German still wins, because the
  // order of languages counts before the order of folders. The French file is 13 bytes, shorter
  // than a catalog header, and is passed over.
  Install("de", GermanCatalog(), "system");
  Install("it", BuildMo({HeaderMessage("UTF-8"), IdMessage(0, "_Vai!")}));
  environment.Set("LANGUAGE", "fr:de:it");
  environment.Set("LANG", "en_US.UTF-8");
  OpenCatalogInfo(info, "Vellumix.catalog");
  EXPECT_EQ(info.path, Path("system/vellumix/catalogs/de/Vellumix.catalog"));
  EXPECT_STREQ(GetString(MSG_GO), "_Los!");
}

TEST_F(CatalogTest, CandidatesStartBesideTheProgram) {
  environment.Set("LANG", "de_DE");
  const std::vector<std::string> paths = CatalogCandidates("Vellumix.catalog");
  ASSERT_GE(paths.size(), 4u);
  // The first two entries share the variant de_DE and differ in folder, so the list goes through
  // folders within one variant before it turns to the next.
  EXPECT_EQ(paths[0], std::string(ProgramDirectory()) + "/catalogs/de_DE/Vellumix.catalog");
  EXPECT_EQ(paths[1], Path("data") + "/vellumix/catalogs/de_DE/Vellumix.catalog");
  const auto german =
      std::find(paths.begin(), paths.end(), std::string(ProgramDirectory()) + "/catalogs/de/Vellumix.catalog");
  EXPECT_NE(german, paths.end()) << "the bare language comes after the territory";
}

TEST_F(CatalogTest, AnInstalledCatalogIsFoundInTheSystemsLocaleFolder) {
  environment.Set("LANG", "de_DE.UTF-8");
  const std::vector<std::string> paths = CatalogCandidates("Vellumix.catalog");
  const std::string prefix = std::string(ProgramDirectory()) + "/../share/locale/";
  for (const char* variant : {"de_DE", "de"}) {
    const std::string own = std::string(ProgramDirectory()) + "/catalogs/" + variant + "/Vellumix.catalog";
    const auto beside = std::find(paths.begin(), paths.end(), own);
    const auto installed = std::find(paths.begin(), paths.end(), prefix + variant + "/LC_MESSAGES/vellumix.mo");
    EXPECT_NE(installed, paths.end()) << variant << ": the install prefix's locale folder";
    // If the program's own catalog were missing from the list, beside would be the end iterator,
    // which does not come before installed, and this check would fail too.
    EXPECT_LT(beside, installed) << variant << ": the catalog beside the program comes first";
  }

  // A system data directory holds it where a package puts it.
  const std::filesystem::path folder = dir_ / "system" / "locale" / "de" / "LC_MESSAGES";
  // Install is not used here, since this place has another layout and another file name:
  // locale/de/LC_MESSAGES/vellumix.mo, although the caller still asks for Vellumix.catalog.
  std::filesystem::create_directories(folder);
  WriteFile((folder / "vellumix.mo").string(), GermanCatalog());
  OpenCatalogInfo(info, "Vellumix.catalog");
  EXPECT_EQ(info.path, Path("system/locale/de/LC_MESSAGES/vellumix.mo"));
  EXPECT_STREQ(GetString(MSG_GO), "_Los!");
}

TEST_F(CatalogTest, LocalizeMenuLeavesIdsZeroAndSeparatorAlone) {
  Install("de", GermanCatalog());
  environment.Set("LANG", "de");
  OpenCatalogInfo(info, "Vellumix.catalog");
  // Comparing labels with this pointer checks the address, so a label replaced by another copy of
  // the same text would be noticed. The translated labels are compared by their characters.
  const char* untouched = "untouched";
  MenuEntry entries[] = {
      {MenuType::Title, MENU_SEPARATOR, untouched, 0, 0},
      {MenuType::Item, 101, nullptr, '?', MENU_ABOUT},
      {MenuType::Item, MENU_SEPARATOR, untouched, 0, 0},
      {MenuType::Item, 0, untouched, 0, 0},
      {MenuType::Item, 103, nullptr, 'Q', MENU_QUIT},
      {MenuType::End, 0, nullptr, 0, 0},
      {MenuType::Item, 102, nullptr, 0, 0},  // past the end entry
  };
  LocalizeMenu(entries);
  EXPECT_EQ(entries[0].label, untouched);
  EXPECT_STREQ(entries[1].label,
               "\xC3\x9C"
               "ber...");
  EXPECT_EQ(entries[2].label, untouched);
  EXPECT_EQ(entries[3].label, untouched);
  EXPECT_STREQ(entries[4].label, "Quit") << "not in the catalog: the built-in text";
  // The label is still null although id 102 has a text, so the walk stopped at the end entry. A
  // menu array must therefore carry one.
  EXPECT_EQ(entries[6].label, nullptr);
}

TEST_F(CatalogTest, TheWindowTakesTheCatalogsTextsAndCodeSet) {
  // The ids of the level labels start at 5, so label 0 takes id 5 and label 9 takes id 14. Label 1
  // would need id 6, which is left out to show the built-in text.
  Install("de", BuildMo({HeaderMessage("ISO-8859-1"), IdMessage(102, "Ikonifizieren"), IdMessage(5, "Standard"),
                         IdMessage(14, "Stufe 9")}));
  environment.Set("LANG", "de");
  OpenCatalogInfo(info, "Vellumix.catalog");
  gui::MainWindow window;
  gui::InitWindowRecord(window, info.codeSet, nullptr);
  EXPECT_EQ(window.codeSet, 4u);
  EXPECT_STREQ(window.menu[0].label, "Vellumix") << "the title is never translated";
  EXPECT_STREQ(window.menu[3].label, "Ikonifizieren");
  EXPECT_STREQ(window.levelLabels[0], "Standard");
  EXPECT_STREQ(window.levelLabels[1], "Level 1");
  EXPECT_STREQ(window.levelLabels[9], "Stufe 9");
}

TEST_F(CatalogTest, AboutTextTrustsOnlyTranslationsWithTheSameConversions) {
  struct Case {
    const char* translation;
    const char* starts;
  };
  // The translation serves as a printf format, so its conversions must be those of the built-in
  // text in kind, number and order: one %s, then two %ld. A capital V in "Version" marks an
  // accepted translation, a small one the built-in text. %% takes no argument and does not count.
  const Case cases[] = {
      {"%s Version %ld.%ld\n\nDeutsch", "Vellumix Version 1.11\n\nDeutsch"},
      {"%s %s %s", "Vellumix version 1.11\n\n"},  // would read a number as a text
      {"%s version %ld", "Vellumix version 1.11\n\n"},
      {"%n%s%ld%ld", "Vellumix version 1.11\n\n"},
      {"%2$s %1$ld", "Vellumix version 1.11\n\n"},
      {"100%% %s %ld.%ld", "100% Vellumix 1.11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.translation);
    // The loop reuses info, so the catalog of the case before is closed ahead of opening the next.
    CloseCatalogInfo(info);
    WriteFile(Path("about.catalog"), BuildMo({HeaderMessage("UTF-8"), IdMessage(200, c.translation)}));
    ASSERT_TRUE(OpenCatalogFile(info, Path("about.catalog").c_str()));
    const std::string text = gui::FormatAboutText();
    // rfind with position 0 can match just at the start, which makes this a test of the beginning
    // of the text.
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
  }
}

TEST_F(CatalogTest, TheShippedGermanCatalogTranslatesEveryMessage) {
  const char* build = std::getenv("VELLUMIX_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  const std::string path = std::string(build) + "/catalogs/de/Vellumix.catalog";
  ASSERT_TRUE(OpenCatalogFile(info, path.c_str())) << path;
  EXPECT_EQ(info.codeSet, 106u);
  std::span<const uint8_t> block = BuiltinMessageBlock();
  // A record is a 4-byte id, a 2-byte length and that many bytes of text, both numbers big-endian.
  // A length of 10 therefore moves at by 16. The condition makes sure that the six bytes in front
  // can be read.
  for (size_t at = 0; at + 6 <= block.size(); at += 6 + Be16(block.data() + at + 4)) {
    const int32_t id = static_cast<int32_t>(Be32(block.data() + at));
    EXPECT_NE(FindCatalogText(*info.catalog, id), nullptr) << "message " << id << " has no German text";
  }
  EXPECT_STREQ(GetString(MSG_GO), "_Los!");
  EXPECT_STREQ(GetString(MSG_YES_NO), "_Ja|_Nein");
  EXPECT_EQ(gui::FormatAboutText().rfind("Vellumix Version 1.11\n\n", 0), 0u);
}

TEST_F(CatalogTest, SystemErrorsAreDescribedInTheCatalogsLanguageOrInEnglish) {
  struct Case {
    const char* unknownTranslation;  // message 1000, or null for none
    int32_t code;
    const char* body;
  };
  // A code with its own German text uses it, and one with just an English text uses that. Code 42
  // has neither, so it falls to the text for unknown numbers, whose translation is taken if its
  // conversion is %ld.
  const Case cases[] = {
      {"Fehlercode %ld", 212, "Fehler: falscher Typ"},
      {"Fehlercode %ld", 205, "Fehler: object not found"},  // no German text: the English one
      {"Fehlercode %ld", 42, "Fehler: Fehlercode 42"},
      {"Fehlercode %s", 42, "Fehler: Error code 42"},  // would read the number as a text
      {nullptr, 42, "Fehler: Error code 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + (c.unknownTranslation ? c.unknownTranslation : "-"));
    // The text of an error has the id kDosErrorMessageBase plus its code, and the base itself
    // holds the text for unknown numbers. That entry is added below only where the case supplies
    // one.
    std::vector<MoMessage> messages{HeaderMessage("UTF-8"), IdMessage(201, "Fehler"),
                                    IdMessage(kDosErrorMessageBase + 212, "falscher Typ")};
    if (c.unknownTranslation != nullptr) messages.push_back(IdMessage(kDosErrorMessageBase, c.unknownTranslation));
    CloseCatalogInfo(info);
    WriteFile(Path("errors.catalog"), BuildMo(messages));
    ASSERT_TRUE(OpenCatalogFile(info, Path("errors.catalog").c_str()));
    gui::ErrorText text;
    ASSERT_TRUE(gui::FormatErrorText(c.code, nullptr, text));
    EXPECT_STREQ(text.text.get(), c.body);
  }
  CloseCatalogInfo(info);
  gui::ErrorText text;
  ASSERT_TRUE(gui::FormatErrorText(212, nullptr, text));
  EXPECT_STREQ(text.text.get(), "Error: object is not of required type") << "closing the catalog ends the translation";
}

TEST_F(CatalogTest, TheShippedGermanCatalogDescribesEverySystemError) {
  const char* build = std::getenv("VELLUMIX_BUILD_DIR");
  if (build == nullptr) GTEST_SKIP() << "VELLUMIX_BUILD_DIR does not name the build folder";
  const std::string path = std::string(build) + "/catalogs/de/Vellumix.catalog";
  ASSERT_TRUE(OpenCatalogFile(info, path.c_str())) << path;
  int32_t described = 0;
  for (int32_t code = 1; code <= kLastDosErrorNumber; ++code) {
    // Numbers without an English text are gaps in the range and need no translation. The count
    // below keeps the test from passing when the loop finds nothing to check.
    if (DosErrorText(code) == nullptr) continue;
    ++described;
    EXPECT_NE(FindCatalogText(*info.catalog, kDosErrorMessageBase + code), nullptr)
        << "error " << code << " (" << DosErrorText(code) << ") has no German text";
  }
  EXPECT_GT(described, 0);
  EXPECT_NE(FindCatalogText(*info.catalog, kDosErrorMessageBase), nullptr) << "the text of an unknown number";

  gui::MainWindow window;
  gui::InitWindowRecord(window, info.codeSet, nullptr);
  window.runRequester = RecordRequester;
  // The record is shared by all tests and this fixture does not clear it, so it is emptied by hand
  // before each error shown; otherwise the size of 1 would not hold.
  shownRequesters.clear();
  // The same texts are followed through the window up to the requester: 212 has its own entry,
  // while 4711 takes the text for unknown numbers.
  window.ShowError(212, nullptr);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].body, "Fehler: Objekt hat nicht den erforderlichen Typ");
  shownRequesters.clear();
  window.ShowError(4711, nullptr);
  ASSERT_EQ(shownRequesters.size(), 1u);
  EXPECT_EQ(shownRequesters[0].body, "Fehler: Fehlercode 4711");
}

// The German source names each error by the English text it translates; a
// description changed in the platform layer must be translated anew.
TEST(GermanCatalogSource, EachSystemErrorEntryTranslatesTheCurrentEnglishText) {
  std::ifstream in(SourceDirectory() + "/src/app/catalogs/de.po");
  ASSERT_TRUE(in.good());
  std::string line;
  // Starting at -1 makes the loop skip a msgid that comes before any msgctxt, such as that of the
  // header.
  int32_t id = -1, entries = 0;
  while (std::getline(in, line)) {
    if (line.rfind("msgctxt \"", 0) == 0) {
      // The offset 9 skips the keyword, the space and the quote; atoi then stops at the closing
      // quote. The id is kept for the msgid line that follows.
      id = std::atoi(line.c_str() + 9);
    } else if (line.rfind("msgid \"", 0) == 0 && id > kDosErrorMessageBase) {
      // The base id itself is not let in here, because it describes unknown numbers and has no
      // error code of its own.
      const int32_t code = id - kDosErrorMessageBase;
      // Seven characters go in front and one quote behind: a line of 11 characters leaves 3. Just
      // this one line is read, so an entry whose msgid is spread over several lines would not
      // match.
      const std::string msgid = line.substr(7, line.size() - 8);
      ASSERT_NE(DosErrorText(code), nullptr) << "message " << id << " names error " << code << ", which has no text";
      EXPECT_EQ(msgid, DosErrorText(code)) << "message " << id;
      ++entries;
    }
  }
  // Guards against a source file in which no system error entry was recognised, which would
  // otherwise pass without a comparison.
  EXPECT_GT(entries, 0);
}
