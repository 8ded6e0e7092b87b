// The message catalog: finds "Vellumix.catalog" for the user's languages,
// hands its texts to GetString, and names the character set they are in.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/catalog_file.h"
#include "app/charset.h"
#include "app/menu.h"

struct CatalogInfo {
  std::unique_ptr<Catalog> catalog;  // the opened catalog, or null
  std::string path;                  // where it was found
  // MIBenum of the texts GetString hands out: the catalog's set when one is
  // open, else ISO-8859-1, the set of the built-in texts.
  uint32_t codeSet = MIB_ISO_8859_1;
};

// The files tried for a catalog name, in order: for each preferred language
// and each of its variants, catalogs/<language>/<name> beside the program (as
// in the build folder), then in each data directory (see locations.h)
// vellumix/catalogs/<language>/<name> and the system's place for message
// catalogs, locale/<language>/LC_MESSAGES/<domain>.mo, where an installed
// program keeps it. The domain is the name up to its first dot, in lower
// case: "Vellumix.catalog" is installed as "vellumix.mo".
std::vector<std::string> CatalogCandidates(const char* name);

// Opens the first candidate that reads as a catalog and installs it as the
// source of GetString's translations. Finding none is not an error: the
// built-in texts stay, with code set 4.
void OpenCatalogInfo(CatalogInfo& info, const char* name);
// Opens one catalog file in particular; false (and nothing installed) when
// it does not read as a catalog.
bool OpenCatalogFile(CatalogInfo& info, const char* path);
// Removes the translations from GetString and forgets the catalog.
void CloseCatalogInfo(CatalogInfo& info);

// The descriptions of the platform layer's AmigaDOS error numbers come from
// the catalog as well, so that an error requester is in one language from
// its header to its end. They are messages like every other, found by a
// decimal id (the catalog's one key): error number N is message
// kDosErrorMessageBase + N. The error numbers lie between 1 and 999 and the
// program's own message ids stay below kDosErrorMessageBase, so the two
// never meet. Message kDosErrorMessageBase itself (error number 0 is no
// error) is the text for a number without a description, "Error code %ld".
constexpr int32_t kDosErrorMessageBase = 1000;
constexpr int32_t kLastDosErrorNumber = 999;
// The installed catalog's text for id, for any id (also those outside the
// built-in block); null when no catalog is open or it lacks the id.
const char* InstalledCatalogText(int32_t id);
// The description of an AmigaDOS error number in the catalog's language:
// the catalog's text when it has one, else the platform layer's English
// text; null for a number without a description.
const char* DosErrorDescription(int32_t code);

// Replaces each label id of the entries up to the end entry with its text,
// leaving the ids 0 and MENU_SEPARATOR alone.
void LocalizeMenu(std::span<MenuEntry> entries);
