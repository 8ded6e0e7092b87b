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
// and each of its variants, catalogs/<language>/<name> in each program file
// location (see locations.h).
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

// Replaces each label id of the entries up to the end entry with its text,
// leaving the ids 0 and MENU_SEPARATOR alone.
void LocalizeMenu(std::span<MenuEntry> entries);
