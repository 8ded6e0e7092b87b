#include "codec/permuted_inflate.h"

#include <cstring>

namespace {

constexpr int kMaxCodeLength = 15;
constexpr int kLiteralLengthSymbols = 288;  // 286 used; the fixed code defines 288
constexpr int kDistanceSymbols = 30;
constexpr int kCodeLengthSymbols = 19;

// Length symbols 257..285: the base length and its extra bits.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distance symbols 0..29.
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order the code-length code's lengths are sent in.
constexpr uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// Why decoding stopped early.
enum class Stop : uint8_t { None, InputEnded, OutputFull, Invalid };

// Bits are taken from the least significant end of each byte first.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t next = 0;      // the next byte to load
  uint32_t buffer = 0;  // bits loaded and not yet used
  int count = 0;

  bool Take(int n, uint32_t& value) {
    while (count < n) {
      if (next == size) return false;
      buffer |= uint32_t{data[next++]} << count;
      count += 8;
    }
    value = buffer & ((1u << n) - 1);
    buffer >>= n;
    count -= n;
    return true;
  }
  void AlignToByte() {
    buffer >>= count % 8;
    count -= count % 8;
  }
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct Huffman {
  uint16_t counts[kMaxCodeLength + 1];
  uint16_t symbols[kLiteralLengthSymbols];
};

// Builds the code from the symbols' lengths. A code with more codes of some
// length than the lengths allow is refused; one with too few (incomplete) is
// allowed only as deflate allows it: a single symbol with a 1-bit code.
bool BuildHuffman(Huffman& h, const uint8_t* lengths, int n) {
  std::memset(h.counts, 0, sizeof h.counts);
  for (int s = 0; s < n; ++s) ++h.counts[lengths[s]];
  if (h.counts[0] == n) return true;  // no codes: usable only if never read
  int left = 1;
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    left = left * 2 - h.counts[len];
    if (left < 0) return false;
  }
  if (left > 0 && !(n - h.counts[0] == 1 && h.counts[1] == 1)) return false;
  uint16_t offsets[kMaxCodeLength + 1];
  offsets[1] = 0;
  for (int len = 1; len < kMaxCodeLength; ++len) offsets[len + 1] = offsets[len] + h.counts[len];
  for (int s = 0; s < n; ++s)
    if (lengths[s] != 0) h.symbols[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
  return true;
}

// Reads one symbol bit by bit: codes of each length are consecutive numbers
// following those of the length before, doubled.
Stop ReadSymbol(BitReader& bits, const Huffman& h, int& symbol) {
  int code = 0;   // the bits read so far
  int first = 0;  // the first code of this length
  int index = 0;  // the index in symbols of that first code
  for (int len = 1; len <= kMaxCodeLength; ++len) {
    uint32_t bit;
    if (!bits.Take(1, bit)) return Stop::InputEnded;
    code |= static_cast<int>(bit);
    const int count = h.counts[len];
    if (code - first < count) {
      symbol = h.symbols[index + code - first];
      return Stop::None;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return Stop::Invalid;
}

struct Inflater {
  BitReader bits;
  uint8_t* out;
  size_t room;
  size_t produced = 0;

  Stop Stored() {
    bits.AlignToByte();
    uint32_t length, complement;
    if (!bits.Take(16, length) || !bits.Take(16, complement)) return Stop::InputEnded;
    if ((length ^ 0xFFFF) != complement) return Stop::Invalid;
    // After the alignment the bit buffer is empty: the block is whole bytes.
    for (uint32_t i = 0; i < length; ++i) {
      uint32_t byte;
      if (!bits.Take(8, byte)) return Stop::InputEnded;
      if (produced == room) return Stop::OutputFull;
      out[produced++] = static_cast<uint8_t>(byte);
    }
    return Stop::None;
  }

  Stop Codes(const Huffman& lengthCode, const Huffman& distanceCode) {
    for (;;) {
      int symbol;
      if (Stop s = ReadSymbol(bits, lengthCode, symbol); s != Stop::None) return s;
      if (symbol < 256) {
        if (produced == room) return Stop::OutputFull;
        out[produced++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) return Stop::None;
      symbol -= 257;
      if (symbol >= 29) return Stop::Invalid;
      uint32_t extra;
      if (!bits.Take(kLengthExtra[symbol], extra)) return Stop::InputEnded;
      const size_t length = kLengthBase[symbol] + extra;
      int d;
      if (Stop s = ReadSymbol(bits, distanceCode, d); s != Stop::None) return s;
      if (d >= kDistanceSymbols) return Stop::Invalid;
      if (!bits.Take(kDistanceExtra[d], extra)) return Stop::InputEnded;
      const size_t distance = kDistanceBase[d] + extra;
      if (distance > produced) return Stop::Invalid;
      for (size_t i = 0; i < length; ++i) {
        if (produced == room) return Stop::OutputFull;
        out[produced] = out[produced - distance];
        ++produced;
      }
    }
  }

  Stop Fixed() {
    static const struct FixedCodes {
      Huffman lengths, distances;
      FixedCodes() {
        uint8_t l[kLiteralLengthSymbols];
        for (int s = 0; s < kLiteralLengthSymbols; ++s) l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        BuildHuffman(lengths, l, kLiteralLengthSymbols);
        // 32 codes of 5 bits, so the code is complete; 30 and 31 are
        // refused when they are read.
        uint8_t d[32];
        std::memset(d, 5, sizeof d);
        BuildHuffman(distances, d, 32);
      }
    } fixed;
    return Codes(fixed.lengths, fixed.distances);
  }

  Stop Dynamic() {
    uint32_t literals, distances, codeLengths;
    if (!bits.Take(5, literals) || !bits.Take(5, distances) || !bits.Take(4, codeLengths)) return Stop::InputEnded;
    literals += 257;
    distances += 1;
    codeLengths += 4;
    if (literals > 286 || distances > kDistanceSymbols) return Stop::Invalid;
    uint8_t lengths[kLiteralLengthSymbols + kDistanceSymbols] = {};
    for (uint32_t i = 0; i < codeLengths; ++i) {
      uint32_t len;
      if (!bits.Take(3, len)) return Stop::InputEnded;
      lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(len);
    }
    Huffman lengthCode;
    if (!BuildHuffman(lengthCode, lengths, kCodeLengthSymbols)) return Stop::Invalid;
    // The literal/length and distance lengths, one run-length coded list.
    std::memset(lengths, 0, sizeof lengths);
    const uint32_t total = literals + distances;
    for (uint32_t i = 0; i < total;) {
      int symbol;
      if (Stop s = ReadSymbol(bits, lengthCode, symbol); s != Stop::None) return s;
      if (symbol < 16) {
        lengths[i++] = static_cast<uint8_t>(symbol);
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat;
      if (symbol == 16) {
        if (i == 0) return Stop::Invalid;  // nothing to repeat
        value = lengths[i - 1];
        if (!bits.Take(2, repeat)) return Stop::InputEnded;
        repeat += 3;
      } else if (symbol == 17) {
        if (!bits.Take(3, repeat)) return Stop::InputEnded;
        repeat += 3;
      } else {
        if (!bits.Take(7, repeat)) return Stop::InputEnded;
        repeat += 11;
      }
      if (i + repeat > total) return Stop::Invalid;
      while (repeat-- > 0) lengths[i++] = value;
    }
    if (lengths[256] == 0) return Stop::Invalid;  // a block must be able to end
    Huffman literalCode, distanceCode;
    if (!BuildHuffman(literalCode, lengths, static_cast<int>(literals))) return Stop::Invalid;
    if (!BuildHuffman(distanceCode, lengths + literals, static_cast<int>(distances))) return Stop::Invalid;
    return Codes(literalCode, distanceCode);
  }
};

DecodeStatus StatusOf(Stop stop) {
  switch (stop) {
    case Stop::None: return DecodeStatus::Ok;
    case Stop::InputEnded: return DecodeStatus::TooShort;
    case Stop::OutputFull: return DecodeStatus::TooLong;
    case Stop::Invalid: break;
  }
  return DecodeStatus::Corrupt;
}

}  // namespace

DeflateBlockCodes DeflateBlockCodesFor(uint32_t selector) {
  static constexpr DeflateBlockCodes kCodes[4] = {{0, 1, 2}, {1, 2, 0}, {0, 2, 1}, {1, 0, 2}};
  return kCodes[selector & 3];
}

DecodeResult InflatePermuted(DeflateBlockCodes codes, std::span<const uint8_t> in, std::span<uint8_t> out) {
  Inflater inflater{BitReader{in.data(), in.size()}, out.data(), out.size()};
  for (;;) {
    uint32_t last, type;
    if (!inflater.bits.Take(1, last) || !inflater.bits.Take(2, type))
      return {inflater.produced, DecodeStatus::TooShort};
    Stop stop = Stop::Invalid;
    if (type == codes.stored)
      stop = inflater.Stored();
    else if (type == codes.fixed)
      stop = inflater.Fixed();
    else if (type == codes.dynamic)
      stop = inflater.Dynamic();
    if (stop != Stop::None) return {inflater.produced, StatusOf(stop)};
    // The final block's last byte is the stream's; bits after its end in
    // that byte are padding, and whole bytes still in the reader are not.
    if (last != 0) return {inflater.produced, DecodeStatus::Ok, inflater.bits.next - inflater.bits.count / 8};
  }
}
