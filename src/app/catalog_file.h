// The translation catalog file: a GNU gettext binary catalog (what msgfmt
// writes), in which every message carries its decimal message id as its
// context (msgctxt "207"). The English msgid beside it only helps the
// translator; the id alone finds the text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct CatalogText {
  int32_t id;
  std::string text;  // in the catalog's character set
};

// A reason's fixed phrase: an English printf format of the engine (context
// "reason", found by its English text) and its translation.
struct CatalogReason {
  std::string english;
  std::string text;  // in the catalog's character set
};

struct Catalog {
  uint32_t codeSet = 0;                // IANA MIBenum from the header's charset
  std::vector<CatalogText> texts;      // sorted by id, one per id
  std::vector<CatalogReason> reasons;  // sorted by English, one per English text
};

enum class CatalogStatus {
  Ok,
  Unreadable,      // the file cannot be opened or read
  TooLarge,        // far larger than any catalog of this program
  BadMagic,        // not a gettext binary catalog
  BadRevision,     // a major revision this reader does not know
  Truncated,       // a table or a string lies outside the file
  UnknownCharset,  // the header names a character set with no MIBenum here
};

// Reads a catalog from its file image. Entries without a decimal context,
// and empty translations, are left out; the first text for an id wins.
CatalogStatus ParseCatalog(std::span<const uint8_t> file, Catalog& catalog);
CatalogStatus LoadCatalogFile(const char* path, Catalog& catalog);

// The text for id, or null when the catalog has none.
const char* FindCatalogText(const Catalog& catalog, int32_t id);
// The translation of a reason's English format, or null when the catalog has
// none or its conversions take other arguments than the English ones do.
const char* FindCatalogReason(const Catalog& catalog, const char* english);

// The arguments a printf format takes, in argument order, as their length
// modifiers and conversions ("llu s d "; a precision given as ".*" is an
// int, "* "), with argument numbers (%2$s) resolved. False for a format that
// mixes numbered and plain conversions, skips an argument number, gives one
// two types, or uses a '*' width or %n.
bool FormatArguments(const char* format, std::string& out);
