// Streaming decoders, for blocks too large to decode whole: the input comes
// piece by piece and the output goes out piece by piece, so memory stays
// small whatever the block's size. Each kind has one loop here, and the
// whole-block decoders of the same kinds that need the streaming semantics
// (bzip2, ADC) run through it too, so the two never drift apart.
//
// A loop talks to its caller through an io object with three members:
//   int32_t Refill(const uint8_t*& data)  the next piece of input: its
//       length (data set), 0 when the block's input is all given, or -1 to
//       stop (the caller keeps why);
//   std::span<uint8_t> Window()           where the next output goes;
//   bool Emit(uint32_t length)            the window's first length bytes are
//       done; false to stop.
// A loop calls Refill only when it has used up the previous piece, and Emit
// after every decoder call that produced output, so the caller sees the same
// pieces however it stores them.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>

#include "codec/codec.h"

// How a loop ended: the block's status, or stopped when the caller's Refill
// or Emit gave up (status is then meaningless).
struct StreamEnd {
  DecodeStatus status = DecodeStatus::Ok;
  bool stopped = false;
};

// ---------------------------------------------------------------------------
// zlib

// A zlib-wrapped inflate stream, ended when it goes away. The allocator is
// the caller's: zalloc/zfree/opaque are used as given, StreamAlloc-style
// functions when left null.
struct ZlibStream {
  z_stream z{};
  bool started = false;
  int lastCode = Z_OK;  // inflate's last return code, for diagnostics
  ZlibStream() = default;
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream();
};

// inflateInit with the allocator already in stream.z (the program's own
// when none is set); Z_OK or zlib's code.
int StartZlibStream(ZlibStream& stream);
// Makes a started stream ready for a new block; Z_OK or zlib's code.
int ResetZlibStream(ZlibStream& stream);

// Inflates one zlib-wrapped stream: Ok when the stream ended (bytes after
// it are ignored), TooShort when the input ended before it, NoMemory when
// zlib's window could not be had, Corrupt for everything else. The output
// has no bound here: the caller's Window and Emit decide where it ends.
template <class Io>
StreamEnd InflateStreamed(ZlibStream& stream, Io& io) {
  z_stream& z = stream.z;
  bool inputEnded = false;
  z.avail_in = 0;
  std::span<uint8_t> window = io.Window();
  z.next_out = window.data();
  z.avail_out = static_cast<uInt>(window.size());
  for (;;) {
    if (z.avail_in == 0 && !inputEnded) {
      const uint8_t* data = nullptr;
      const int32_t n = io.Refill(data);
      if (n < 0) return {DecodeStatus::Ok, true};
      if (n == 0) {
        inputEnded = true;
      } else {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(n);
      }
    }
    const int rc = stream.lastCode = inflate(&z, Z_NO_FLUSH);
    const auto have = static_cast<uint32_t>(window.size() - z.avail_out);
    if (have > 0) {
      if (!io.Emit(have)) return {DecodeStatus::Ok, true};
      window = io.Window();
      z.next_out = window.data();
      z.avail_out = static_cast<uInt>(window.size());
    }
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && inputEnded) return {DecodeStatus::TooShort};
    if (rc == Z_MEM_ERROR) return {DecodeStatus::NoMemory};
    if (rc != Z_OK) return {DecodeStatus::Corrupt};
  }
}

// ---------------------------------------------------------------------------
// bzip2

// A bzip2 decompression stream on the program's allocator, ended when it
// goes away. bzip2 has no reset: each block gets a stream of its own.
struct Bzip2Stream {
  bz_stream bz{};
  bool started = false;
  int lastCode = BZ_OK;  // BZ2_bzDecompress's last return code, for diagnostics
  Bzip2Stream();
  Bzip2Stream(const Bzip2Stream&) = delete;
  Bzip2Stream& operator=(const Bzip2Stream&) = delete;
  ~Bzip2Stream();
};

// BZ2_bzDecompressInit; false when its memory could not be had.
bool StartBzip2Stream(Bzip2Stream& stream);

// Decodes one bzip2 stream of at most limit bytes. bzip2 can expand a few
// bytes into many megabytes, so a stream that yields more than its block
// covers is stopped there: the piece that goes past limit is not emitted,
// and the status is TooLong. Ok when the stream ended, TooShort when the
// input ended before it (and bzip2 had nothing more to give), NoMemory when
// bzip2's tables could not be had, Corrupt for everything else.
template <class Io>
StreamEnd Bunzip2Streamed(Bzip2Stream& stream, uint64_t limit, Io& io) {
  bz_stream& bz = stream.bz;
  bool inputEnded = false;
  uint64_t produced = 0;
  bz.avail_in = 0;
  std::span<uint8_t> window = io.Window();
  bz.next_out = reinterpret_cast<char*>(window.data());
  bz.avail_out = static_cast<unsigned>(window.size());
  for (;;) {
    if (bz.avail_in == 0 && !inputEnded) {
      const uint8_t* data = nullptr;
      const int32_t n = io.Refill(data);
      if (n < 0) return {DecodeStatus::Ok, true};
      if (n == 0) {
        inputEnded = true;
      } else {
        bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
        bz.avail_in = static_cast<unsigned>(n);
      }
    }
    const int rc = stream.lastCode = BZ2_bzDecompress(&bz);
    const auto have = static_cast<uint32_t>(window.size() - bz.avail_out);
    produced += have;
    if (produced > limit) return {DecodeStatus::TooLong};
    if (have > 0) {
      if (!io.Emit(have)) return {DecodeStatus::Ok, true};
      window = io.Window();
      bz.next_out = reinterpret_cast<char*>(window.data());
      bz.avail_out = static_cast<unsigned>(window.size());
    }
    if (rc == BZ_STREAM_END) return {};
    if (rc == BZ_OK && have == 0 && bz.avail_in == 0 && inputEnded) return {DecodeStatus::TooShort};
    if (rc == BZ_MEM_ERROR) return {DecodeStatus::NoMemory};
    if (rc != BZ_OK) return {DecodeStatus::Corrupt};
  }
}

// ---------------------------------------------------------------------------
// ADC

// ADC back-references reach at most 65536 bytes back, so a 64 KiB ring of
// the block's latest output holds every byte a copy can name.
constexpr uint32_t kAdcWindow = 65536;
// The streamed output goes out in 16 KiB quarters of the ring, each as soon
// as it is full (before it can be overwritten), and the rest at the end.
constexpr uint32_t kAdcQuarter = 16384;

// Where an ADC stream stands. ADC has no end code: a block ends with its
// stored bytes, so the caller says when the input is over (FinishAdc).
struct AdcStream {
  uint8_t* ring = nullptr;  // kAdcWindow bytes, the caller's
  uint64_t produced = 0;    // bytes of output of this block so far
  uint32_t literal = 0;     // bytes of the current literal run still to come
};

// Decodes the codes of one piece of ADC input. Each code starts with a
// byte b:
//   b & 0x80: a literal run of (b & 0x7F) + 1 bytes follows;
//   b & 0x40: copy (b & 0x3F) + 4 bytes from distance (next two bytes,
//             big-endian) + 1 back;
//   else:     copy ((b >> 2) & 0x0F) + 3 bytes from distance
//             ((b & 3) << 8 | next byte) + 1 back.
// A literal run may span pieces; a copy code cut by the end of the piece is
// left (used stops in front of it) for the caller to put in front of the
// next piece. Out places the bytes: Literal(produced, from, count) and
// Copy(produced, length, distance) advance produced, and return false to
// stop. Ok, Corrupt for a copy from before the block's start, or stopped.
template <class Out>
StreamEnd DecodeAdcCodes(uint64_t& produced, uint32_t& literal, std::span<const uint8_t> in, uint32_t& used, Out& out) {
  const uint8_t* p = in.data();
  const auto n = static_cast<uint32_t>(in.size());
  uint32_t i = 0;
  used = 0;
  while (i < n) {
    if (literal > 0) {
      const uint32_t k = literal < n - i ? literal : n - i;
      if (!out.Literal(produced, p + i, k)) return {DecodeStatus::Ok, true};
      literal -= k;
      i += k;
      used = i;
      continue;
    }
    const uint8_t b = p[i];
    if (b & 0x80) {
      literal = (b & 0x7Fu) + 1;
      used = ++i;
      continue;
    }
    const uint32_t size = (b & 0x40) ? 3 : 2;
    if (n - i < size) break;
    uint32_t length, distance;
    if (size == 3) {
      length = (b & 0x3Fu) + 4;
      distance = (static_cast<uint32_t>(p[i + 1]) << 8 | p[i + 2]) + 1;
    } else {
      length = ((b >> 2) & 0x0Fu) + 3;
      distance = ((b & 0x03u) << 8 | p[i + 1]) + 1;
    }
    if (distance > produced) return {DecodeStatus::Corrupt};
    if (!out.Copy(produced, length, distance)) return {DecodeStatus::Ok, true};
    i += size;
    used = i;
  }
  return {};
}

// The streamed form: the output goes through the ring to sink, a callable
// bool(const uint8_t* data, uint32_t length) that is handed every full
// quarter and, at FinishAdc, the tail; false stops.
template <class Sink>
struct AdcRingOut {
  AdcStream& stream;
  Sink& sink;

  static constexpr uint64_t kMask = kAdcWindow - 1;

  bool FlushQuarter(uint64_t produced) {
    if ((produced & (kAdcQuarter - 1)) != 0) return true;
    return sink(stream.ring + ((produced - kAdcQuarter) & kMask), kAdcQuarter);
  }
  bool Literal(uint64_t& produced, const uint8_t* from, uint32_t count) {
    while (count > 0) {
      const auto at = static_cast<uint32_t>(produced & kMask);
      const uint32_t room = kAdcQuarter - (at & (kAdcQuarter - 1));
      const uint32_t k = count < room ? count : room;
      std::memcpy(stream.ring + at, from, k);
      produced += k;
      from += k;
      count -= k;
      if (!FlushQuarter(produced)) return false;
    }
    return true;
  }
  bool Copy(uint64_t& produced, uint32_t length, uint32_t distance) {
    for (uint32_t i = 0; i < length; ++i) {
      // At distance 65536 source and target are the same slot: read, then write.
      stream.ring[produced & kMask] = stream.ring[(produced - distance) & kMask];
      ++produced;
      if (!FlushQuarter(produced)) return false;
    }
    return true;
  }
};

template <class Sink>
StreamEnd FeedAdc(AdcStream& stream, std::span<const uint8_t> in, uint32_t& used, Sink& sink) {
  AdcRingOut<Sink> out{stream, sink};
  return DecodeAdcCodes(stream.produced, stream.literal, in, used, out);
}

// The input is over: Ok with the tail emitted, or TooShort when it ended
// inside a code (carry: the bytes of a cut copy code the caller still
// holds, or a literal run not yet complete), or stopped.
template <class Sink>
StreamEnd FinishAdc(AdcStream& stream, uint32_t carry, Sink& sink) {
  if (carry > 0 || stream.literal > 0) return {DecodeStatus::TooShort};
  const auto tail = static_cast<uint32_t>(stream.produced & (kAdcQuarter - 1));
  if (tail > 0 && !sink(stream.ring + ((stream.produced - tail) & (kAdcWindow - 1)), tail))
    return {DecodeStatus::Ok, true};
  return {};
}
