/*
 * Turns character set names into MIBenums and texts in those sets into UTF-8. A name is normalised
 * and matched against the alias table, and the resulting number later selects the conversion:
 * UTF-8 is validated, ASCII filtered, ISO-8859-1 expanded directly, and the other listed sets go
 * through iconv under the table's converter name. Input that does not decode turns into U+FFFD, so
 * a conversion yields text instead of reporting an error.
 */
#include "app/charset.h"

#include <errno.h>
#include <iconv.h>

#include <cctype>
#include <memory>

namespace {

// Only aliases is searched, never name, and only the wanted name is normalised at run time. A new
// row must therefore repeat its own name among the aliases in normalised form: "KOI8-R" needs
// "KOI8R".
struct CharsetRow {
  uint32_t mib;
  const char* name;     // as the converter knows it
  const char* aliases;  // normalised names, space separated
};

// IANA MIBenums of the sets a catalog is likely to be written in. Aliases are
// compared after normalising: letters upper-cased, everything but letters
// and digits dropped, so "ISO_8859-1", "iso-8859-1" and "ISO8859-1" agree.
constexpr CharsetRow kCharsets[] = {
    {3, "US-ASCII", "USASCII ASCII ANSIX341968 US"},
    {4, "ISO-8859-1", "ISO88591 LATIN1 L1 ISO885911987 CP819"},
    {5, "ISO-8859-2", "ISO88592 LATIN2 L2"},
    {6, "ISO-8859-3", "ISO88593 LATIN3 L3"},
    {7, "ISO-8859-4", "ISO88594 LATIN4 L4"},
    {8, "ISO-8859-5", "ISO88595 CYRILLIC"},
    {9, "ISO-8859-6", "ISO88596 ARABIC"},
    {10, "ISO-8859-7", "ISO88597 GREEK"},
    {11, "ISO-8859-8", "ISO88598 HEBREW"},
    {12, "ISO-8859-9", "ISO88599 LATIN5 L5"},
    {13, "ISO-8859-10", "ISO885910 LATIN6 L6"},
    {17, "SHIFT_JIS", "SHIFTJIS SJIS"},
    {18, "EUC-JP", "EUCJP"},
    {38, "EUC-KR", "EUCKR"},
    {39, "ISO-2022-JP", "ISO2022JP"},
    {106, "UTF-8", "UTF8"},
    {109, "ISO-8859-13", "ISO885913 LATIN7"},
    {110, "ISO-8859-14", "ISO885914 LATIN8"},
    {111, "ISO-8859-15", "ISO885915 LATIN9"},
    {112, "ISO-8859-16", "ISO885916 LATIN10"},
    {113, "GBK", "GBK CP936"},
    {114, "GB18030", "GB18030"},
    {2025, "GB2312", "GB2312 EUCCN"},
    {2026, "BIG5", "BIG5"},
    {2084, "KOI8-R", "KOI8R"},
    {2088, "KOI8-U", "KOI8U"},
    {2250, "WINDOWS-1250", "WINDOWS1250 CP1250"},
    {2251, "WINDOWS-1251", "WINDOWS1251 CP1251"},
    {2252, "WINDOWS-1252", "WINDOWS1252 CP1252"},
    {2253, "WINDOWS-1253", "WINDOWS1253 CP1253"},
    {2254, "WINDOWS-1254", "WINDOWS1254 CP1254"},
    {2255, "WINDOWS-1255", "WINDOWS1255 CP1255"},
    {2256, "WINDOWS-1256", "WINDOWS1256 CP1256"},
    {2257, "WINDOWS-1257", "WINDOWS1257 CP1257"},
    {2258, "WINDOWS-1258", "WINDOWS1258 CP1258"},
};

std::string Normalise(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The character functions are undefined for negative values, which a plain char above 0x7F can
    // be.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) out.push_back(static_cast<char>(std::toupper(u)));
  }
  return out;
}

// Compares whole words, so "ISO8859" does not match "ISO88591" as a substring search would.
bool HasAlias(const char* aliases, const std::string& wanted) {
  std::string_view list(aliases);
  while (!list.empty()) {
    size_t space = list.find(' ');
    std::string_view alias = list.substr(0, space);
    if (alias == wanted) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The lead byte carries the sequence length and top bits, each following byte six more bits. For
// 0xE9 that is 0xC0 | 3 and 0x80 | 0x29, giving C3 A9. The value is not range-checked, so it must
// be a valid code point.
void AppendCodePoint(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at text[at], 0 when it is not
// one, or -1 when it is the valid start of a sequence cut off by the end.
int Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, F5 and up would exceed U+10FFFF, and 80 to
  // BF are continuation bytes, so none of them can lead.
  int length = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
  if (length == 0) return 0;
  for (int i = 1; i < length; ++i) {
    // The bytes before this one have passed their checks, so E2 82 at the end gives -1, while E2
    // 41 gives 0.
    if (at + i >= text.size()) return -1;
    unsigned char next = byte(at + i);
    // The second byte also rules out overlong forms, surrogates and code
    // points above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    // E0 A0 starts at U+0800 and F0 90 at U+10000, the first values needing that length; ED A0
    // would begin the surrogates at U+D800, and F4 90 would be U+110000.
    if (i == 1) {
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (next < low || next > high) return 0;
  }
  return length;
}

std::string CleanUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    int length = Utf8SequenceLength(text, at);
    // A cut-off sequence reaches to the end of the text, so stopping here loses nothing else.
    if (length < 0) break;
    if (length == 0) {
      out += kReplacement;
      // Skipping just one byte lets decoding resume at the next character: E2 28 A1 becomes
      // U+FFFD, "(", U+FFFD.
      ++at;
      continue;
    }
    out.append(text.substr(at, static_cast<size_t>(length)));
    at += static_cast<size_t>(length);
  }
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

// Also the fallback when no converter is available. It works by bytes, so a two-byte character
// with both bytes above 0x7F leaves two replacements.
std::string AsciiOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80)
      out.push_back(c);
    else
      out += kReplacement;
  }
  return out;
}

std::string ConvertWithIconv(const char* name, std::string_view text) {
  iconv_t raw = iconv_open("UTF-8", name);
  // iconv_open reports failure as -1, not null, so this test must come before IconvPtr takes the
  // handle, or the closer would be run on an invalid one.
  if (raw == reinterpret_cast<iconv_t>(-1)) return AsciiOnly(text);
  IconvPtr cd(raw);
  std::string out;
  std::string input(text);
  char* in = input.data();
  size_t inLeft = input.size();
  char chunk[256];
  while (inLeft > 0) {
    char* dest = chunk;
    size_t destLeft = sizeof chunk;
    size_t rc = iconv(raw, &in, &inLeft, &dest, &destLeft);
    // iconv may have written output before it stopped with an error, so the chunk is kept before
    // the result is examined.
    out.append(chunk, static_cast<size_t>(dest - chunk));
    if (rc != static_cast<size_t>(-1)) continue;
    // The chunk was merely full; in and inLeft have advanced, and the next round continues with an
    // empty chunk.
    if (errno == E2BIG) continue;
    // iconv leaves in at the offending byte. Without stepping over it the loop would meet the same
    // error forever.
    if (errno == EILSEQ) {
      out += kReplacement;
      ++in;
      --inLeft;
      continue;
    }
    break;  // EINVAL: an incomplete sequence at the end
  }
  return out;
}

}  // namespace

uint32_t CharsetMib(std::string_view name) {
  std::string wanted = Normalise(name);
  if (wanted.empty()) return 0;
  for (const CharsetRow& row : kCharsets)
    if (HasAlias(row.aliases, wanted)) return row.mib;
  return 0;
}

const char* CharsetName(uint32_t mib) {
  for (const CharsetRow& row : kCharsets)
    if (row.mib == mib) return row.name;
  return nullptr;
}

std::string ToUtf8(uint32_t mib, std::string_view text) {
  switch (mib) {
    case MIB_UTF_8: return CleanUtf8(text);
    case MIB_US_ASCII: return AsciiOnly(text);
    case MIB_ISO_8859_1: {
      std::string out;
      out.reserve(text.size());
      // Each ISO-8859-1 byte equals its code point. The cast keeps a negative char such as 0xE9
      // from widening to 0xFFFFFFE9.
      for (char c : text) AppendCodePoint(out, static_cast<unsigned char>(c));
      return out;
    }
    default: {
      const char* name = CharsetName(mib);
      return name != nullptr ? ConvertWithIconv(name, text) : AsciiOnly(text);
    }
  }
}
