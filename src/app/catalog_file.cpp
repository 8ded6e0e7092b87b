#include "app/catalog_file.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/charset.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"

namespace {

// The header of a gettext binary catalog, seven 32-bit words in the byte
// order the magic number shows:
//   0 magic 0x950412DE, 4 revision (major in the upper half), 8 string count,
//   12 offset of the original-string table, 16 offset of the translation
//   table, 20 hash table size, 24 hash table offset.
// Each table holds (length, offset) pairs; every string is NUL-terminated,
// the length leaving the NUL out. The hash table only speeds up lookups by
// original text, which this reader does not need.
constexpr uint32_t kMagic = 0x950412DE;
constexpr size_t kHeaderSize = 28;
constexpr int64_t kLargestCatalog = 1 << 20;           // this program has under 100 messages
constexpr char kContextEnd = '\x04';                   // between msgctxt and msgid
constexpr std::string_view kReasonContext = "reason";  // a reason's phrase, found by its English text

struct Reader {
  std::span<const uint8_t> file;
  bool bigEndian;
  uint32_t Word(size_t at) const { return bigEndian ? Be32(file.data() + at) : Le32(file.data() + at); }
};

// The string of table entry index, or false when it does not lie wholly
// inside the file with its NUL.
bool TableString(const Reader& reader, uint32_t table, uint32_t index, std::string_view& out) {
  uint64_t entry = static_cast<uint64_t>(table) + static_cast<uint64_t>(index) * 8;
  if (entry + 8 > reader.file.size()) return false;
  uint64_t length = reader.Word(static_cast<size_t>(entry));
  uint64_t offset = reader.Word(static_cast<size_t>(entry + 4));
  if (offset + length >= reader.file.size() || reader.file[static_cast<size_t>(offset + length)] != 0) return false;
  out = std::string_view(reinterpret_cast<const char*>(reader.file.data() + offset), static_cast<size_t>(length));
  return true;
}

// A message id written as decimal digits, without sign, within 31 bits.
bool ParseId(std::string_view context, int32_t& id) {
  if (context.empty() || context.size() > 10) return false;
  int64_t value = 0;
  for (char c : context) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return false;
  id = static_cast<int32_t>(value);
  return true;
}

// The charset parameter of the header's Content-Type line, or empty.
std::string_view HeaderCharset(std::string_view header) {
  size_t line = header.find("Content-Type:");
  if (line == std::string_view::npos) return {};
  std::string_view rest = header.substr(line);
  rest = rest.substr(0, rest.find('\n'));
  size_t at = rest.find("charset=");
  if (at == std::string_view::npos) return {};
  rest.remove_prefix(at + 8);
  size_t end = rest.find_first_of(" \t;\r");
  return rest.substr(0, end);
}

}  // namespace

CatalogStatus ParseCatalog(std::span<const uint8_t> file, Catalog& catalog) {
  catalog = Catalog{};
  if (file.size() > static_cast<size_t>(kLargestCatalog)) return CatalogStatus::TooLarge;
  if (file.size() < kHeaderSize) return CatalogStatus::BadMagic;
  Reader reader{file, false};
  if (Le32(file.data()) != kMagic) {
    if (Be32(file.data()) != kMagic) return CatalogStatus::BadMagic;
    reader.bigEndian = true;
  }
  // Major revisions 0 and 1 share the static string tables read here;
  // revision 1 only adds system-dependent strings, which are not used.
  if ((reader.Word(4) >> 16) > 1) return CatalogStatus::BadRevision;
  const uint32_t count = reader.Word(8);
  const uint32_t originals = reader.Word(12);
  const uint32_t translations = reader.Word(16);
  if (static_cast<uint64_t>(count) * 8 > file.size()) return CatalogStatus::Truncated;

  std::string_view charset;
  bool haveHeader = false;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view original, translation;
    if (!TableString(reader, originals, i, original) || !TableString(reader, translations, i, translation))
      return CatalogStatus::Truncated;
    if (original.empty()) {  // the header entry
      haveHeader = true;
      charset = HeaderCharset(translation);
      continue;
    }
    size_t end = original.find(kContextEnd);
    // A plural entry holds its forms NUL-separated; the first is the text.
    translation = translation.substr(0, translation.find('\0'));
    if (end == std::string_view::npos || translation.empty()) continue;
    if (original.substr(0, end) == kReasonContext) {
      std::string_view english = original.substr(end + 1);
      english = english.substr(0, english.find('\0'));
      if (!english.empty()) catalog.reasons.push_back({std::string(english), std::string(translation)});
      continue;
    }
    int32_t id = 0;
    if (!ParseId(original.substr(0, end), id)) continue;
    catalog.texts.push_back({id, std::string(translation)});
  }

  // A catalog without a declared set is taken in the built-in texts' set.
  catalog.codeSet = haveHeader && !charset.empty() ? CharsetMib(charset) : MIB_ISO_8859_1;
  if (catalog.codeSet == 0) {
    catalog.texts.clear();
    return CatalogStatus::UnknownCharset;
  }
  std::stable_sort(catalog.texts.begin(), catalog.texts.end(),
                   [](const CatalogText& a, const CatalogText& b) { return a.id < b.id; });
  auto last = std::unique(catalog.texts.begin(), catalog.texts.end(),
                          [](const CatalogText& a, const CatalogText& b) { return a.id == b.id; });
  catalog.texts.erase(last, catalog.texts.end());
  std::stable_sort(catalog.reasons.begin(), catalog.reasons.end(),
                   [](const CatalogReason& a, const CatalogReason& b) { return a.english < b.english; });
  auto lastReason = std::unique(catalog.reasons.begin(), catalog.reasons.end(),
                                [](const CatalogReason& a, const CatalogReason& b) { return a.english == b.english; });
  catalog.reasons.erase(lastReason, catalog.reasons.end());
  return CatalogStatus::Ok;
}

CatalogStatus LoadCatalogFile(const char* path, Catalog& catalog) {
  catalog = Catalog{};
  FileHandle* file = Open(path, MODE_OLDFILE);
  if (file == nullptr) return CatalogStatus::Unreadable;
  int64_t size = GetFileSize(file);
  if (size < 0 || size > kLargestCatalog) {
    Close(file);
    return size < 0 ? CatalogStatus::Unreadable : CatalogStatus::TooLarge;
  }
  VecPtr<uint8_t> data = AllocArray<uint8_t>(static_cast<size_t>(size) + 1);
  bool read = data && Read(file, data.get(), static_cast<int32_t>(size)) == static_cast<int32_t>(size);
  Close(file);
  if (!read) return CatalogStatus::Unreadable;
  return ParseCatalog(std::span<const uint8_t>(data.get(), static_cast<size_t>(size)), catalog);
}

const char* FindCatalogText(const Catalog& catalog, int32_t id) {
  auto it = std::lower_bound(catalog.texts.begin(), catalog.texts.end(), id,
                             [](const CatalogText& t, int32_t wanted) { return t.id < wanted; });
  return it != catalog.texts.end() && it->id == id ? it->text.c_str() : nullptr;
}

const char* FindCatalogReason(const Catalog& catalog, const char* english) {
  const std::string_view wanted = english;
  auto it = std::lower_bound(catalog.reasons.begin(), catalog.reasons.end(), wanted,
                             [](const CatalogReason& r, std::string_view w) { return r.english < w; });
  if (it == catalog.reasons.end() || it->english != wanted) return nullptr;
  // The translation is handed the English text's arguments: it is used only
  // when it takes exactly those, or a damaged catalog could read past them.
  std::string given, taken;
  if (!FormatArguments(english, given) || !FormatArguments(it->text.c_str(), taken) || given != taken) return nullptr;
  return it->text.c_str();
}

bool FormatArguments(const char* format, std::string& out) {
  out.clear();
  std::vector<std::string> numbered;  // by argument number - 1
  bool plain = false;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    // An argument number: digits and '$' right after the '%'.
    size_t number = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && number < 100) number = number * 10 + static_cast<size_t>(*p++ - '0');
    if (*p == '$' && p != digits) {
      if (number == 0 || number > 99) return false;
      ++p;
    } else {
      p = digits;
      number = 0;
    }
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      if (*p == '*') {  // a precision taken from the arguments, as an int
        if (number != 0) return false;
        out += "* ";
        ++p;
      }
      while (*p >= '0' && *p <= '9') ++p;
    }
    std::string type;
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) type.push_back(*p++);
    if (*p == '\0' || *p == '*' || *p == '$' || *p == 'n' || std::strchr("diouxXeEfFgGaAcsp", *p) == nullptr)
      return false;
    type.push_back(*p);
    if (number == 0) {
      plain = true;
      out += type + " ";
      continue;
    }
    if (numbered.size() < number) numbered.resize(number);
    if (!numbered[number - 1].empty() && numbered[number - 1] != type) return false;
    numbered[number - 1] = type;
  }
  if (numbered.empty()) return true;
  if (plain) return false;  // numbered and plain conversions do not mix
  for (const std::string& type : numbered) {
    if (type.empty()) return false;  // a skipped argument number
    out += type + " ";
  }
  return true;
}
