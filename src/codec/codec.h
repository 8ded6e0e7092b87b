// The block codecs: one function per kind of compressed block, all of one
// shape, with no message ids, no JobState and no globals. A reader hands a
// block's stored bytes and the room its output must fill, and maps the
// status to its own result and message.
//
// Whole-block decoding is for blocks whose output size is known and
// bounded (CSO blocks, DAX frames, DAA chunks, UIF blocks and DMG chunks up
// to a cap); a reader with larger blocks uses the streaming decoders of the
// same kinds (codec/streams.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

enum class CodecKind : uint8_t {
  Stored,      // the bytes as they are
  Zero,        // no stored bytes; the output is zeros
  RawDeflate,  // a deflate stream without wrapper (CSO, DAX when marked, DAA)
  Zlib,        // a deflate stream in the zlib wrapper, Adler-32 checked (DAX, UIF, DMG)
  Bzip2,       // one bzip2 stream (DMG)
  Adc,         // Apple Data Compression (DMG)
  Lzfse,       // one LZFSE stream ending exactly at the block's end, filling the output (DMG)
  Xz,          // one .xz stream (LZMA2) using all of the input and filling the output (DMG)
  Zstd,        // one zstd frame; bytes after it are ignored (CHD)
  Lz4,         // one raw LZ4 block, ending where its input does (ZSO, CSO version 2)
};

enum class DecodeStatus : uint8_t {
  Ok,           // the stream ended inside the input, and its output fitted
  Corrupt,      // the data is not a valid stream of its kind (a bad check value too)
  TooLong,      // the stream would produce more than the room given
  TooShort,     // the input ended before the stream did
  NoMemory,     // the codec's working memory could not be had
  CheckFailed,  // decoded to its size, but the check value the image keeps for the block does not match
  // The stream ended and fitted, but its output is not the size the block
  // has in its image (one byte short shifts every byte after it). Set by
  // the readers' writing loop, which knows that size; no codec returns it.
  WrongSize,
};

struct DecodeResult {
  size_t produced = 0;  // bytes written to the front of out, also on failure
  DecodeStatus status = DecodeStatus::Ok;
  // With Ok, the bytes of in the stream took, up to its end, for the kinds
  // that can tell (RawDeflate, Zlib, the permuted inflater, raw LZMA); 0
  // for the others. A container whose blocks end in a check value of their
  // own holds the stream's end against it.
  size_t consumed = 0;
  // With Corrupt, the decoder's own short words for what is wrong, when it
  // has them ("invalid code lengths set": zlib's, for the deflate kinds): a
  // text the library keeps for the life of the program, never freed. Null
  // otherwise; a reader then says the status in words (DecodeStatusWords).
  const char* why = nullptr;
};

// The status in a few words, for a refusal's reason ("the stream is cut
// short"); static text.
const char* DecodeStatusWords(DecodeStatus status);

// What one thread needs to decode: the long-lived state of each kind's
// decoder (a zlib stream, a libdeflate decompressor), made on first use and
// released with the context. One per worker; never shared between threads.
struct CodecContext;
struct CodecContextDeleter {
  void operator()(CodecContext* context) const;
};
using CodecContextPtr = std::unique_ptr<CodecContext, CodecContextDeleter>;
// Null when memory ran out.
CodecContextPtr NewCodecContext();

// Decodes one whole block of kind from in into out.
//
// The rules every kind keeps, and on which the readers' results rest:
// - Ok only when the stream ended within in and its output fitted out;
//   produced may be less than out.size() (the reader decides whether a
//   short block is an error). Bytes of in after the stream's end are
//   ignored.
// - On failure, produced counts the bytes decoded before it, exactly as
//   zlib's (or bzip2's) streaming decoder would have left them: a reader
//   that writes a partial block writes the same bytes as before.
// - Stored copies min(in, out) bytes and is TooLong when in is longer; Zero
//   fills out and ignores in.
DecodeResult Decode(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, std::span<uint8_t> out);

// Decode, for a block that lies among others in one buffer: in and out are
// the block's own bytes and room, and the inSpare bytes after in and the
// outSpare bytes after out belong to the blocks after it. The decoder may
// read the spare input, but a result that needed any of it is not taken,
// and it may write scratch into the spare room, which those later blocks
// fill again, so they must be decoded after this one. The result is
// Decode's, byte for byte and status for status: the deflate kinds first
// try libdeflate with the spare bytes (whose fast loop keeps a margin from
// both ends of its buffers, and on a 2048-byte block would otherwise run
// little or not at all), and keep that result only when the stream ended
// within in and its output fitted out, which leaves the same bits read and
// the same bytes written; every other block, and every other kind, goes
// to Decode as it is.
DecodeResult DecodeWithSpare(CodecContext& context, CodecKind kind, std::span<const uint8_t> in, size_t inSpare,
                             std::span<uint8_t> out, size_t outSpare);
