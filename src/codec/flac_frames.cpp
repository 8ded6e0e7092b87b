/*
 * Decodes a run of FLAC frames into interleaved 16-bit stereo; only the input and output positions
 * and two reusable channel buffers carry over from one frame to the next. For each frame a fresh
 * bit reader parses the header, its CRC-8 is checked, both channels are rebuilt as 32-bit samples,
 * and the CRC-16 is checked before the channels are recombined and written. A subframe decodes its
 * residuals first, then adds the prediction in place. Running out of input sets a flag in the
 * reader, tested at set points rather than after every read.
 */
#include "codec/flac_frames.h"

#include <new>
#include <vector>

namespace {

// MSB-first bits of a byte range. A read past the end gives zeros and
// marks the reader, which every caller checks before it trusts a value.
struct Bits {
  const uint8_t* data;
  size_t size;
  // Counted from the start of data. Reads stop it at size * 8, a multiple of 8, so Align cannot
  // carry it past the end.
  size_t bit = 0;
  bool overrun = false;

  uint32_t Read(uint32_t count) {  // count <= 32
    uint32_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value = value << 1 | One();
    return value;
  }
  uint32_t One() {
    if (bit >= size * 8) {
      overrun = true;
      return 0;
    }
    const uint32_t b = (data[bit >> 3] >> (7 - (bit & 7))) & 1;
    ++bit;
    return b;
  }
  // Two's complement of count bits: with count 5, raw 30 gives (30 ^ 16) - 16 = -2. Zero width
  // must return early, as the shift by count - 1 would be out of range.
  int32_t Signed(uint32_t count) {
    if (count == 0) return 0;
    const uint32_t raw = Read(count);
    const uint32_t sign = 1u << (count - 1);
    return static_cast<int32_t>((raw ^ sign) - sign);
  }
  void Align() { bit = (bit + 7) & ~size_t{7}; }
};

// The longest run of zeros a Rice quotient may take: any more cannot give
// a residual that fits a 17-bit side channel's prediction error in 32 bits.
constexpr uint32_t kMaxUnary = 1u << 16;

// Writes the residuals to out[order] up to out[blockSize - 1]; the caller has already put the
// warm-up samples in the first order places.
bool Residual(Bits& bits, uint32_t blockSize, uint32_t order, int32_t* out) {
  const uint32_t method = bits.Read(2);
  if (method > 1) return false;
  const uint32_t paramBits = method == 0 ? 4 : 5;
  const uint32_t escape = (1u << paramBits) - 1;
  const uint32_t partitionOrder = bits.Read(4);
  const uint32_t partitions = 1u << partitionOrder;
  if (blockSize % partitions != 0) return false;
  const uint32_t perPartition = blockSize >> partitionOrder;
  // The first partition leaves out the warm-up samples, so without this check its count would wrap
  // below zero. A block of 4096 with partition order 3 and order 2 has 510 residuals, then seven
  // times 512.
  if (perPartition < order) return false;
  uint32_t at = order;
  for (uint32_t p = 0; p < partitions; ++p) {
    const uint32_t count = p == 0 ? perPartition - order : perPartition;
    const uint32_t param = bits.Read(paramBits);
    if (param == escape) {
      // An escaped partition stores plain signed values; width 0 means all are zero and takes no
      // further bits.
      const uint32_t width = bits.Read(5);
      for (uint32_t i = 0; i < count; ++i) out[at++] = bits.Signed(width);
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t q = 0;
        while (bits.One() == 0) {
          // Past the end One gives zeros for good, so the flag ends the run at once.
          if (bits.overrun || ++q > kMaxUnary) return false;
        }
        // Done in 64 bits because q may reach 65536 and param 30, which is far beyond 32.
        const uint64_t v = (uint64_t{q} << param) | bits.Read(param);
        if (v > UINT32_MAX) return false;
        const auto u = static_cast<uint32_t>(v);
        // Undoes the zigzag that puts the sign in the lowest bit: u = 4 gives 2, u = 5 gives 2 ^
        // -1 = -3.
        out[at++] = static_cast<int32_t>(u >> 1) ^ -static_cast<int32_t>(u & 1);
      }
    }
    if (bits.overrun) return false;
  }
  return true;
}

// One subframe of blockSize samples of bps bits into out.
bool Subframe(Bits& bits, uint32_t blockSize, uint32_t bps, int32_t* out) {
  if (bits.One() != 0) return false;
  const uint32_t type = bits.Read(6);
  uint32_t wasted = 0;
  // The count of wasted low bits is unary: after the flag, bits 0 0 1 mean 3. Keeping it below bps
  // leaves at least one bit per sample.
  if (bits.One() != 0) {
    wasted = 1;
    while (bits.One() == 0) {
      if (bits.overrun || ++wasted >= bps) return false;
    }
  }
  bps -= wasted;
  if (type == 0) {
    const int32_t v = bits.Signed(bps);
    for (uint32_t i = 0; i < blockSize; ++i) out[i] = v;
  } else if (type == 1) {
    for (uint32_t i = 0; i < blockSize; ++i) out[i] = bits.Signed(bps);
  } else if (type >= 8 && type <= 12) {
    const uint32_t order = type - 8;
    if (order > blockSize) return false;
    for (uint32_t i = 0; i < order; ++i) out[i] = bits.Signed(bps);
    if (!Residual(bits, blockSize, order, out)) return false;
    // Each residual is replaced by its sample, so the entries behind i are finished samples. With
    // order 2, samples 10 and 13 predict 16, and a residual of -1 makes 15.
    for (uint32_t i = order; i < blockSize; ++i) {
      int64_t p = 0;
      const int64_t a = i >= 1 ? out[i - 1] : 0, b = i >= 2 ? out[i - 2] : 0, c = i >= 3 ? out[i - 3] : 0,
                    d = i >= 4 ? out[i - 4] : 0;
      switch (order) {
        case 1: p = a; break;
        case 2: p = 2 * a - b; break;
        case 3: p = 3 * a - 3 * b + c; break;
        case 4: p = 4 * a - 6 * b + 4 * c - d; break;
        default: break;
      }
      const int64_t s = p + out[i];
      if (s < INT32_MIN || s > INT32_MAX) return false;
      out[i] = static_cast<int32_t>(s);
    }
  } else if (type >= 32) {
    const uint32_t order = (type & 31) + 1;
    if (order > blockSize) return false;
    for (uint32_t i = 0; i < order; ++i) out[i] = bits.Signed(bps);
    const uint32_t precision = bits.Read(4) + 1;
    if (precision == 16) return false;  // 0b1111 is invalid
    const int32_t shift = bits.Signed(5);
    if (shift < 0) return false;
    int32_t coefficients[32];
    for (uint32_t j = 0; j < order; ++j) coefficients[j] = bits.Signed(precision);
    if (!Residual(bits, blockSize, order, out)) return false;
    for (uint32_t i = order; i < blockSize; ++i) {
      int64_t sum = 0;
      // Coefficient 0 belongs to the nearest earlier sample. At most 32 products of a 15-bit
      // coefficient and a 32-bit sample fit easily in 64 bits.
      for (uint32_t j = 0; j < order; ++j) sum += int64_t{coefficients[j]} * out[i - 1 - j];
      const int64_t s = (sum >> shift) + out[i];
      if (s < INT32_MIN || s > INT32_MAX) return false;
      out[i] = static_cast<int32_t>(s);
    }
  } else {
    return false;  // reserved types
  }
  if (bits.overrun) return false;
  // Comes after prediction, which works on the narrowed samples. The shift is done unsigned so
  // that negative samples are well defined.
  if (wasted > 0)
    for (uint32_t i = 0; i < blockSize; ++i) out[i] = static_cast<int32_t>(static_cast<uint32_t>(out[i]) << wasted);
  return true;
}

// The frame number or sample number, coded like UTF-8 in one to seven
// bytes; only its form is checked.
bool SkipCodedNumber(Bits& bits) {
  const uint32_t first = bits.Read(8);
  uint32_t more = 0;
  if ((first & 0x80) == 0)
    more = 0;
  else if ((first & 0xE0) == 0xC0)
    more = 1;
  else if ((first & 0xF0) == 0xE0)
    more = 2;
  else if ((first & 0xF8) == 0xF0)
    more = 3;
  else if ((first & 0xFC) == 0xF8)
    more = 4;
  else if ((first & 0xFE) == 0xFC)
    more = 5;
  else if (first == 0xFE)
    more = 6;
  else
    return false;
  // Each following byte must have the form 10xxxxxx; a first byte of 0xE2 asks for two of them.
  for (uint32_t i = 0; i < more; ++i)
    if ((bits.Read(8) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

uint8_t FlacCrc8(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    // Bit by bit, highest first, masked because the register sits in a wider integer: the single
    // byte 0x01 gives 0x07.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80) ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
  }
  return static_cast<uint8_t>(crc);
}

uint16_t FlacCrc16(std::span<const uint8_t> bytes) {
  uint32_t crc = 0;
  for (uint8_t byte : bytes) {
    crc ^= uint32_t{byte} << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

FlacFramesResult DecodeFlacFrames(std::span<const uint8_t> in, std::span<uint8_t> out, bool bigEndian) {
  // Used for success only. Each early return reports just the whole frames before the failing one,
  // in both output and input bytes.
  FlacFramesResult r;
  const size_t pairs = out.size() / 4;
  size_t done = 0;
  // The two channels of one frame, grown to the largest block seen.
  std::vector<int32_t> leftRoom, rightRoom;
  size_t at = 0;
  while (done < pairs) {
    // Starting a reader at the frame makes its bit position double as the frame's length so far,
    // for both CRC ranges below.
    Bits bits{in.data() + at, in.size() - at};
    if (in.size() - at < 2) return {{done * 4, DecodeStatus::TooShort}, at};
    const uint32_t sync = bits.Read(15);
    if (sync != 0x7FFC) return {{done * 4, DecodeStatus::Corrupt}, at};
    bits.One();  // blocking strategy: fixed or variable, either is fine
    const uint32_t sizeCode = bits.Read(4);
    const uint32_t rateCode = bits.Read(4);
    const uint32_t channels = bits.Read(4);
    const uint32_t sampleSize = bits.Read(3);
    const uint32_t reserved = bits.One();
    if (sizeCode == 0 || rateCode == 15 || reserved != 0) return {{done * 4, DecodeStatus::Corrupt}, at};
    // Channel code 1 is plain left and right; 8, 9 and 10 are left/side, side/right and mid/side.
    // Size code 0 leaves the sample size to metadata that bare frames lack, so it is taken as 16
    // bits.
    if ((channels != 1 && (channels < 8 || channels > 10)) || (sampleSize != 0 && sampleSize != 4))
      return {{done * 4, DecodeStatus::Corrupt}, at};
    if (!SkipCodedNumber(bits)) return {{done * 4, DecodeStatus::Corrupt}, at};
    uint32_t blockSize = 0;
    // Code 5 gives 576 << 3 = 4608 and code 12 gives 256 << 4 = 4096. Codes 6 and 7 read the size
    // from here, ahead of any extra rate bytes, so the order of these two steps matters.
    if (sizeCode == 1)
      blockSize = 192;
    else if (sizeCode <= 5)
      blockSize = 576u << (sizeCode - 2);
    else if (sizeCode == 6)
      blockSize = bits.Read(8) + 1;
    else if (sizeCode == 7)
      blockSize = bits.Read(16) + 1;
    else
      blockSize = 256u << (sizeCode - 8);
    if (rateCode == 12)
      bits.Read(8);
    else if (rateCode == 13 || rateCode == 14)
      bits.Read(16);
    // Must be taken before the CRC-8 is read, since that byte is not part of what it covers.
    const size_t headerBytes = bits.bit / 8;
    const uint32_t crc8 = bits.Read(8);
    if (bits.overrun) return {{done * 4, DecodeStatus::TooShort}, at};
    if (crc8 != FlacCrc8(in.subspan(at, headerBytes))) return {{done * 4, DecodeStatus::Corrupt}, at};
    // Keeps the writes below inside out, and comes before the buffers grow.
    if (blockSize > pairs - done) return {{done * 4, DecodeStatus::TooLong}, at};
    // Both buffers grow together, so the left one's size speaks for both.
    if (leftRoom.size() < blockSize) {
      try {
        leftRoom.resize(blockSize);
        rightRoom.resize(blockSize);
      } catch (const std::bad_alloc&) {
        return {{done * 4, DecodeStatus::NoMemory}, at};
      }
    }
    int32_t* left = leftRoom.data();
    int32_t* right = rightRoom.data();

    // The side channel carries one bit more than the others.
    const uint32_t leftBits = channels == 9 ? 17 : 16;
    const uint32_t rightBits = channels == 8 || channels == 10 ? 17 : 16;
    // The right subframe starts at the very bit where the left one ends, so they must be decoded
    // in this order.
    if (!Subframe(bits, blockSize, leftBits, left) || !Subframe(bits, blockSize, rightBits, right))
      return {{done * 4, bits.overrun ? DecodeStatus::TooShort : DecodeStatus::Corrupt}, at};
    bits.Align();
    const size_t body = bits.bit / 8;
    const uint32_t crc16 = bits.Read(16);
    if (bits.overrun) return {{done * 4, DecodeStatus::TooShort}, at};
    if (crc16 != FlacCrc16(in.subspan(at, body))) return {{done * 4, DecodeStatus::Corrupt}, at};

    for (uint32_t i = 0; i < blockSize; ++i) {
      int64_t l = left[i], rr = right[i];
      if (channels == 8) {
        rr = l - rr;
      } else if (channels == 9) {
        l = l + rr;
      } else if (channels == 10) {
        // Mid lost the low bit of left + right, which equals the low bit of the side. For 5 and 2,
        // mid is 3 and side 3: mid becomes 7, then (7 + 3) >> 1 = 5 and (7 - 3) >> 1 = 2.
        const int64_t mid = (int64_t{left[i]} * 2) | (right[i] & 1);
        l = (mid + right[i]) >> 1;
        rr = (mid - right[i]) >> 1;
      }
      // A failure here may leave earlier pairs of this frame in out, but done does not count them.
      if (l < INT16_MIN || l > INT16_MAX || rr < INT16_MIN || rr > INT16_MAX)
        return {{done * 4, DecodeStatus::Corrupt}, at};
      uint8_t* o = out.data() + (done + i) * 4;
      const auto lu = static_cast<uint16_t>(l), ru = static_cast<uint16_t>(rr);
      if (bigEndian) {
        o[0] = static_cast<uint8_t>(lu >> 8), o[1] = static_cast<uint8_t>(lu);
        o[2] = static_cast<uint8_t>(ru >> 8), o[3] = static_cast<uint8_t>(ru);
      } else {
        o[0] = static_cast<uint8_t>(lu), o[1] = static_cast<uint8_t>(lu >> 8);
        o[2] = static_cast<uint8_t>(ru), o[3] = static_cast<uint8_t>(ru >> 8);
      }
    }
    done += blockSize;
    // The 2 is the CRC-16 behind the body.
    at += body + 2;
  }
  // Up to three bytes of out beyond the last whole pair stay untouched, and input after the last
  // frame is not looked at.
  r.result = {done * 4, DecodeStatus::Ok};
  r.consumed = at;
  return r;
}
