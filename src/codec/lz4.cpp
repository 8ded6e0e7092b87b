// LZ4 blocks. A block is a list of sequences, each a token byte (literal
// count in the high nibble, match length less 4 in the low one; 15 means
// more length bytes follow, each added, until one below 255), the literals,
// then a 16-bit little-endian distance back into the output and the match.
// The last sequence is literals alone.
//
// liblz4 decodes a sound block fastest, but it needs the block's exact end,
// says only that a block failed, and takes a distance of 0 (which the
// format calls corrupt) as a copy of bytes not yet written. So each block
// is first walked here, sequence by sequence without copying a byte: the
// walk finds where the block ends (where its input ends, or where it fills
// its room: alignment padding may follow), and refuses distance 0. A block
// that fails, in the walk or in liblz4, is walked again copying its bytes,
// which says how it failed and leaves the bytes decoded before the fault.
#include "codec/lz4.h"

#include <lz4.h>

#include <climits>
#include <cstring>

namespace {

constexpr size_t kMinMatch = 4;

// Reads the extra length bytes of a count whose nibble was 15. False when
// the input ends first.
bool ReadLength(std::span<const uint8_t> in, size_t& at, size_t& length) {
  for (;;) {
    if (at == in.size()) return false;
    const uint8_t more = in[at++];
    length += more;
    if (more != 255) return true;
  }
}

struct Walk {
  size_t end = 0;  // input bytes the block took
  DecodeResult result;
};

// Walks the sequences of in into room bytes of output, copying them into
// out when it is not null.
Walk WalkSequences(std::span<const uint8_t> in, size_t room, uint8_t* out) {
  size_t at = 0;
  size_t produced = 0;
  auto stop = [&](DecodeStatus status) { return Walk{at, {produced, status}}; };
  for (;;) {
    // A block ends with a run of literals, so it cannot end before a token.
    if (at == in.size()) return stop(DecodeStatus::TooShort);
    const uint8_t token = in[at++];
    size_t literals = token >> 4;
    if (literals == 15 && !ReadLength(in, at, literals)) return stop(DecodeStatus::TooShort);
    if (literals > in.size() - at) return stop(DecodeStatus::TooShort);
    if (literals > room - produced) return stop(DecodeStatus::TooLong);
    if (out != nullptr && literals != 0) std::memcpy(out + produced, in.data() + at, literals);
    at += literals;
    produced += literals;
    // The end of the input, or a full output: what follows is padding.
    if (at == in.size() || produced == room) return stop(DecodeStatus::Ok);
    if (in.size() - at < 2) return stop(DecodeStatus::TooShort);
    const size_t distance = in[at] | size_t{in[at + 1]} << 8;
    at += 2;
    // No dictionary comes before a block: a match reaches only into what
    // the block itself wrote.
    if (distance == 0 || distance > produced) return stop(DecodeStatus::Corrupt);
    size_t length = token & 15;
    if (length == 15 && !ReadLength(in, at, length)) return stop(DecodeStatus::TooShort);
    length += kMinMatch;
    if (length > room - produced) return stop(DecodeStatus::TooLong);
    if (out != nullptr) {
      // Byte by byte: a match may overlap the bytes it copies (a run).
      const size_t from = produced - distance;  // distance <= produced, checked above
      for (size_t k = 0; k < length; ++k) out[produced + k] = out[from + k];
    }
    produced += length;
    if (produced == room) return stop(DecodeStatus::Ok);
  }
}

}  // namespace

DecodeResult DecodeLz4(std::span<const uint8_t> in, std::span<uint8_t> out) {
  const Walk walk = WalkSequences(in, out.size(), nullptr);
  // liblz4 counts in int; a block is far smaller, and a longer one is
  // only walked.
  const bool asked = walk.end <= INT_MAX && out.size() <= INT_MAX;
  if (walk.result.status == DecodeStatus::Ok && asked) {
    char noRoom;
    const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                             out.empty() ? &noRoom : reinterpret_cast<char*>(out.data()),
                                             static_cast<int>(walk.end), static_cast<int>(out.size()));
    if (produced >= 0) return {static_cast<size_t>(produced), DecodeStatus::Ok};
  }
  Walk copied = WalkSequences(in, out.size(), out.data());
  // liblz4 also holds a block to the format's end rules (the last five
  // bytes literals, the last match twelve bytes or more before the end),
  // which the walk does not: a block it refused for them alone is corrupt.
  if (asked && copied.result.status == DecodeStatus::Ok) copied.result.status = DecodeStatus::Corrupt;
  return copied.result;
}
