/*
 * Builds ECM streams and the raw CD sectors to feed them. Encode regenerates the check bytes of
 * each candidate sector with ReferenceEdc and ReferenceEcc and drops them only where the result
 * equals the original byte for byte. It then merges neighbouring units of one type into tagged
 * records and closes with an EDC over the whole image. The sector makers use the same two
 * functions, so Encode recognises what they make. Records walks the tags and skips the stored
 * bytes.
 */
#include "support/ecm_encoder.h"

#include <algorithm>
#include <cstring>

namespace ecmfix {
namespace {

// GF(2^8) on x^8 + x^4 + x^3 + x^2 + 1, by logarithms of alpha = 2.
struct Field {
  uint8_t exp[512];
  int log[256];
  Field() {
    uint32_t x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Brings the product back to 8 bits: 128 doubled is 0x100, which becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    // The 255 powers repeat so that the logarithm sums in Mul (at most 508) and Div (at most 509)
    // index the table without a modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    // Zero has no logarithm, so Mul tests both factors and Div its dividend first; the divisor
    // must not be zero.
    log[0] = -1;
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return a == 0 || b == 0 ? 0 : exp[log[a] + log[b]]; }
  uint8_t Div(uint8_t a, uint8_t b) const { return a == 0 ? 0 : exp[log[a] + 255 - log[b]]; }
  uint8_t Pow(int n) const { return exp[n % 255]; }
};

const Field& GF() {
  static const Field field;
  return field;
}

// One Reed-Solomon codeword of n data bytes and two parity bytes p0, p1
// appended: the codeword's plain sum and its sum weighted by alpha^(n+1-i)
// (position i) are both zero. So p0 + p1 = S0 and alpha p0 + p1 = S1, with
// S0, S1 the data's plain and weighted sums.
void Codeword(const uint8_t* const* bytes, int n, uint8_t& p0, uint8_t& p1) {
  const Field& f = GF();
  uint8_t s0 = 0, s1 = 0;
  for (int i = 0; i < n; ++i) {
    s0 ^= *bytes[i];
    s1 ^= f.Mul(*bytes[i], f.Pow(n + 1 - i));
  }
  // (alpha + 1) p0 = S1 + S0.
  p0 = f.Div(static_cast<uint8_t>(s0 ^ s1), 3);
  // Example with one data byte of 1: S0 = 1, S1 = alpha^2 = 4, p0 = 5 / 3 = 3, p1 = 1 ^ 3 = 2. The
  // sums check: 1 ^ 3 ^ 2 = 0 and 4 ^ 6 ^ 2 = 0.
  p1 = static_cast<uint8_t>(s0 ^ p0);
}

bool IsSync(const uint8_t* p) {
  if (p[0] != 0 || p[11] != 0) return false;
  for (int i = 1; i < 11; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(v / 10 * 16 + v % 10); }

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void WriteSyncAndAddress(uint8_t* s, uint32_t lba, uint8_t mode) {
  s[0] = 0;
  std::memset(s + 1, 0xFF, 10);
  s[11] = 0;
  const uint32_t address = lba + 150;
  // Minute, second and frame, at 75 frames a second: lba 0 has address 150, written as 00:02:00.
  s[12] = Bcd(address / 4500);
  s[13] = Bcd(address / 75 % 60);
  s[14] = Bcd(address % 75);
  s[15] = mode;
}

// Rebuilds what the decoder would from the stored parts of s, into t.
void RebuildMode1(const uint8_t* s, uint8_t* t) {
  std::memcpy(t, s, kSector);
  // The parity covers the EDC and the eight zero bytes, so both must be in place before
  // ReferenceEcc runs. A sector with anything else in those eight bytes differs from t and stays
  // literal.
  PutLe32(t + 0x810, ReferenceEdc(t, 0x810));
  std::memset(t + 0x814, 0, 8);
  ReferenceEcc(t);
}

// Mode 2 from the subheader on; t gets a zero header, as the parity sees it.
void RebuildMode2(const uint8_t* s, uint8_t* t, bool form2) {
  std::memset(t, 0, 16);
  std::memcpy(t + 16, s + 16, kSector - 16);
  // Only the second copy of the subheader is stored, so the first is derived from it.
  std::memcpy(t + 0x10, t + 0x14, 4);
  if (form2) {
    PutLe32(t + 0x92C, ReferenceEdc(t + 0x10, 0x91C));
  } else {
    PutLe32(t + 0x818, ReferenceEdc(t + 0x10, 0x808));
    ReferenceEcc(t);
  }
}

// Stored bytes of a unit.
void AppendStored(Bytes& out, uint8_t type, const uint8_t* s) {
  // A Mode 1 unit keeps the 3 address bytes and 2048 of data, 2051 in all. The Mode 2 units keep
  // one subheader copy and the data: 4 + 2048 or 4 + 2324.
  if (type == 1) {
    out.insert(out.end(), s + 12, s + 15);
    out.insert(out.end(), s + 16, s + 16 + 2048);
  } else {
    out.insert(out.end(), s + 20, s + 20 + (type == 2 ? 2052 : 2328));
  }
}

}  // namespace

uint32_t ReferenceEdc(const uint8_t* bytes, size_t length) {
  uint32_t edc = 0;
  for (size_t i = 0; i < length; ++i) {
    edc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
  }
  return edc;
}

void ReferenceEcc(uint8_t* sector) {
  uint8_t* b = sector + 12;  // header, data, then P: 2236 bytes in a row
  const uint8_t* column[43];
  // P parity: 86 columns of 24 bytes, 86 apart. They span 86 * 24 = 2064 bytes, which is where the
  // parity starts.
  for (int m = 0; m < 86; ++m) {
    for (int k = 0; k < 24; ++k) column[k] = b + (m + 86 * k);
    Codeword(column, 24, b[2064 + m], b[2064 + m + 86]);
  }
  // Q parity: 52 diagonals of 43 bytes, 88 apart, wrapping at 2236. They run through the P bytes
  // too, so P has to be finished first. For m = 51 the diagonal starts at 2151 and its next byte
  // is 2239 % 2236 = 3.
  for (int m = 0; m < 52; ++m) {
    for (int k = 0; k < 43; ++k) column[k] = b + ((m / 2) * 86 + m % 2 + 88 * k) % 2236;
    Codeword(column, 43, b[2236 + m], b[2236 + m + 52]);
  }
}

Bytes SectorData(uint32_t index, uint32_t size) {
  Bytes d(size);
  uint32_t x = index * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the byte from high bits, since the low bits of such a generator repeat after short
    // periods.
    d[i] = static_cast<uint8_t>(x >> 23);
  }
  return d;
}

Bytes MakeMode1Sector(uint32_t lba, const Bytes& data) {
  Bytes s(kSector, 0);
  WriteSyncAndAddress(s.data(), lba, 1);
  std::memcpy(s.data() + 16, data.data(), std::min<size_t>(data.size(), 2048));
  PutLe32(s.data() + 0x810, ReferenceEdc(s.data(), 0x810));
  ReferenceEcc(s.data());
  return s;
}

Bytes MakeMode2Sector(uint32_t lba, bool form2, const uint8_t subheader[4], const Bytes& data) {
  Bytes s(kSector, 0);
  std::memcpy(s.data() + 0x10, subheader, 4);
  std::memcpy(s.data() + 0x14, subheader, 4);
  std::memcpy(s.data() + 0x18, data.data(), std::min<size_t>(data.size(), form2 ? 2324 : 2048));
  if (form2) {
    PutLe32(s.data() + 0x92C, ReferenceEdc(s.data() + 0x10, 0x91C));
  } else {
    PutLe32(s.data() + 0x818, ReferenceEdc(s.data() + 0x10, 0x808));
    ReferenceEcc(s.data());  // over the zero header
  }
  // Comes last because the parity is taken over a zero header; with the address written earlier,
  // RebuildMode2 would not reproduce the sector.
  WriteSyncAndAddress(s.data(), lba, 2);
  return s;
}

void AppendTag(Bytes& out, uint8_t type, uint32_t value) {
  // The first byte holds the type and 5 bits of value, the following ones 7 bits each, low bits
  // first, with 0x80 meaning more follow. Type 1 with value 100 gives 0x91 0x03: 4 in the first
  // byte, then 3 << 5 = 96.
  uint8_t first = static_cast<uint8_t>((type & 3) | ((value & 0x1F) << 2));
  value >>= 5;
  out.push_back(static_cast<uint8_t>(first | (value != 0 ? 0x80 : 0)));
  while (value != 0) {
    const uint8_t byte = value & 0x7F;
    value >>= 7;
    out.push_back(static_cast<uint8_t>(byte | (value != 0 ? 0x80 : 0)));
  }
}

void AppendEnd(Bytes& out, const Bytes& decoded) {
  AppendTag(out, 0, 0xFFFFFFFF);
  uint8_t edc[4];
  PutLe32(edc, ReferenceEdc(decoded.data(), decoded.size()));
  out.insert(out.end(), edc, edc + 4);
}

Bytes Encode(const Bytes& image) {
  // Units in order: type, and where its bytes start in the image.
  struct Unit {
    uint8_t type;
    size_t at;
  };
  std::vector<Unit> units;
  uint8_t t[kSector];
  size_t pos = 0;
  while (pos < image.size()) {
    const uint8_t* s = image.data() + pos;
    if (image.size() - pos >= kSector && IsSync(s)) {
      if (s[15] == 1) {
        RebuildMode1(s, t);
        if (std::memcmp(s, t, kSector) == 0) {
          units.push_back({1, pos});
          pos += kSector;
          continue;
        }
      } else if (s[15] == 2 && std::memcmp(s + 16, s + 20, 4) == 0) {
        for (const bool form2 : {false, true}) {
          RebuildMode2(s, t, form2);
          if (std::memcmp(s + 16, t + 16, kSector - 16) == 0) {
            // RebuildMode2 cannot restore the sync and address, so these 16 bytes go out as
            // literals.
            for (size_t i = 0; i < 16; ++i) units.push_back({0, pos + i});
            units.push_back({static_cast<uint8_t>(form2 ? 3 : 2), pos + 16});
            pos += kSector;
            break;
          }
        }
        // The break leaves only the loop over the forms; pos having moved a whole sector past s
        // shows that one of them matched.
        if (pos == static_cast<size_t>(s - image.data()) + kSector) continue;
      }
    }
    // Advancing a single byte lets sectors be found at any offset in the image.
    units.push_back({0, pos});
    ++pos;
  }

  Bytes out = {'E', 'C', 'M', 0};
  for (size_t i = 0; i < units.size();) {
    size_t j = i;
    while (j < units.size() && units[j].type == units[i].type && j - i < 0xFFFFFFFFu) ++j;
    // A run holds at most 0xFFFFFFFF units, so the value written stays at or below 0xFFFFFFFE and
    // cannot be taken for the end tag.
    AppendTag(out, units[i].type, static_cast<uint32_t>(j - i - 1));
    for (size_t k = i; k < j; ++k) {
      const Unit& u = units[k];
      if (u.type == 0) {
        out.push_back(image[u.at]);
      } else {
        // AppendStored reads a whole sector's layout; a Mode 2 unit starts
        // 16 bytes into its sector.
        AppendStored(out, u.type, image.data() + u.at - (u.type == 1 ? 0 : 16));
      }
    }
    i = j;
  }
  AppendEnd(out, image);
  return out;
}

std::vector<Run> Records(const Bytes& file) {
  static constexpr uint32_t kStored[4] = {1, 2051, 2052, 2328};
  std::vector<Run> runs;
  if (file.size() < 4 || std::memcmp(file.data(), "ECM", 4) != 0) return {};
  size_t pos = 4;
  while (pos < file.size()) {
    const uint8_t type = file[pos] & 3;
    uint64_t value = (file[pos] >> 2) & 0x1F;
    int shift = 5;
    bool more = file[pos++] & 0x80;
    while (more && pos < file.size()) {
      value |= uint64_t{file[pos] & 0x7Fu} << shift;
      shift += 7;
      more = file[pos++] & 0x80;
    }
    // The end tag is the only successful way out; the EDC behind it is not checked. Running off
    // the file before it yields an empty list.
    if (value == 0xFFFFFFFF) return runs;
    runs.push_back({type, value + 1});
    pos += (value + 1) * kStored[type];
  }
  return {};
}

}  // namespace ecmfix
