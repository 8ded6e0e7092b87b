// The bzip2 and ADC block decoders, case by case: sound streams, streams cut
// short, damaged, too large for their room, and followed by other bytes.
// Each case is also written as the one chunk of an Apple disk image, whose
// reader decodes it streamed from the file: the status must be the one the
// reader turns into its result, and the bytes produced exactly the reader's
// partial output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/context.h"
#include "codec/kinds.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/dmg/dmg.h"
#include "platform/dos.h"
#include "support/handler_run.h"
#include "support/support.h"
#include "support/udif_writer.h"

namespace {

// Runs of words mixed with noise: compressed, they span several 16 KiB
// pieces of the streamed decoders.
Bytes MixedBytes(size_t n, uint32_t seed) {
  Bytes text = TextBytes(n, seed), noise = RandomBytes(n, seed + 1);
  for (size_t i = 0; i < n; ++i)
    if ((i / 64) % 3 == 0) text[i] = noise[i];
  return text;
}

Bytes Cut(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

Bytes Flipped(Bytes b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) b[i] ^= 0x5A;
  return b;
}

Bytes Joined(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

struct Case {
  const char* name;
  Bytes in;
  size_t room;  // a multiple of 512, so the image can hold it
  DecodeStatus status;
  const Bytes* content;  // what the output starts with, when not damaged
};

// The reader's result for a chunk whose decoding ended in status.
struct ReaderResult {
  int32_t result;
  int32_t messageId;
};

ReaderResult Bzip2Result(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return {0, 0};
    case DecodeStatus::TooShort: return {ERROR_OBJECT_WRONG_TYPE, 0};
    default: return {RESULT_LIBRARY, MSG_ZLIB_ERROR};
  }
}

// ADC has no end code: a stream too long for its room is stopped at the
// end of its chunk's sectors.
ReaderResult AdcResult(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return {0, 0};
    case DecodeStatus::TooLong: return {ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK};
    default: return {RESULT_LIBRARY, MSG_ZLIB_ERROR};
  }
}

const char* Name(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "Ok";
    case DecodeStatus::Corrupt: return "Corrupt";
    case DecodeStatus::TooLong: return "TooLong";
    case DecodeStatus::TooShort: return "TooShort";
    case DecodeStatus::NoMemory: return "NoMemory";
    case DecodeStatus::CheckFailed: return "CheckFailed";
    case DecodeStatus::WrongSize: return "WrongSize";
  }
  return "?";
}

class CodecBzip2AdcTest : public ScratchTest {
 protected:
  // Decodes c whole, checks the status and the bytes against the content,
  // then against the DMG reader on an image of one chunk of c.in covering
  // c.room bytes.
  void Check(const Case& c, uint32_t type, ReaderResult (*mapping)(DecodeStatus)) {
    SCOPED_TRACE(c.name);
    CodecContextPtr context = NewCodecContext();
    ASSERT_TRUE(context);
    Bytes out(c.room, 0xEE);
    const DecodeResult r = type == kUdifBzip2 ? DecodeBzip2(*context, c.in, out) : DecodeAdc(c.in, out);
    EXPECT_STREQ(Name(r.status), Name(c.status));
    ASSERT_LE(r.produced, out.size());
    out.resize(r.produced);
    if (c.content != nullptr) {
      ASSERT_LE(r.produced, c.content->size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), c.content->begin()));
      if (r.status == DecodeStatus::Ok) {
        EXPECT_EQ(r.produced, c.content->size());
      }
    }
    if (c.in.empty()) return;  // a chunk without stored bytes is refused before decoding

    UdifWriter w;
    w.AddRaw(type, c.room / 512, c.in);
    w.EndTable();
    const HandlerRun run = RunHandler(ConvertDmg, "one.dmg", w.Image());
    // A stream that decodes cleanly to less than its chunk's sectors leaves
    // the chunk short, which the reader refuses.
    const ReaderResult expected = r.status == DecodeStatus::Ok && r.produced != c.room
                                      ? ReaderResult{ERROR_OBJECT_WRONG_TYPE, MSG_DAMAGED_BLOCK}
                                      : mapping(r.status);
    EXPECT_EQ(run.result, expected.result);
    EXPECT_EQ(run.messageId, expected.messageId);
    EXPECT_EQ(run.output, out);
  }
};

}  // namespace

TEST_F(CodecBzip2AdcTest, Bzip2) {
  const Bytes data = MixedBytes(200 * 1024, 3);
  const Bytes stream = Bzip2Compress(data);
  ASSERT_GT(stream.size(), 3 * 16384u);  // the streamed decoder reads it in several pieces
  const Bytes small = MixedBytes(8 * 1024, 5);
  const Bytes smallStream = Bzip2Compress(small);
  const std::vector<Case> cases = {
      {"sound", stream, data.size(), DecodeStatus::Ok, &data},
      {"sound, room to spare", stream, data.size() + 16 * 512, DecodeStatus::Ok, &data},
      {"a room that is no multiple of its pieces", smallStream, 9 * 1024, DecodeStatus::Ok, &small},
      {"other bytes after the stream", Joined(stream, RandomBytes(3000, 9)), data.size(), DecodeStatus::Ok, &data},
      {"a second stream after the first", Joined(smallStream, smallStream), small.size(), DecodeStatus::Ok, &small},
      {"cut in its last bytes", Cut(stream, stream.size() - 8), data.size(), DecodeStatus::TooShort, &data},
      {"cut in the middle", Cut(stream, stream.size() / 2), data.size(), DecodeStatus::TooShort, &data},
      {"only the magic", Cut(stream, 4), data.size(), DecodeStatus::TooShort, &data},
      {"no stored bytes", {}, 512, DecodeStatus::TooShort, &data},
      {"not bzip2 at all", RandomBytes(4096, 11), data.size(), DecodeStatus::Corrupt, nullptr},
      {"damaged block data", Flipped(stream, 200, 240), data.size(), DecodeStatus::Corrupt, nullptr},
      {"damaged stream check value", Flipped(stream, stream.size() - 3, stream.size() - 2), data.size(),
       DecodeStatus::Corrupt, &data},
      {"room for part of the first piece", stream, 8 * 1024, DecodeStatus::TooLong, &data},
      {"room for one piece and a part", stream, 20 * 1024, DecodeStatus::TooLong, &data},
      {"room one sector short", stream, data.size() - 512, DecodeStatus::TooLong, &data},
  };
  for (const Case& c : cases) Check(c, kUdifBzip2, Bzip2Result);
}

TEST_F(CodecBzip2AdcTest, Adc) {
  // Copies from up to 60 KiB back, beside literal runs; more than four
  // quarters of output, so the ring of the streamed decoder wraps.
  Bytes data = RandomBytes(40 * 1024, 4);
  const Bytes far = data;
  Append(data, RandomBytes(20 * 1024, 5));
  Append(data, far);
  Append(data, MixedBytes(60 * 1024, 6));
  data.resize(data.size() / 512 * 512);
  const Bytes codes = AdcCompress(data);
  // A literal run of 128 bytes, then a copy code of each size.
  Bytes literal(1, 0xFF);
  Append(literal, RandomBytes(128, 7));
  const Bytes shortCopy = {0x3C, 0x00};       // 18 bytes from 1 back
  const Bytes longCopy = {0x7F, 0x00, 0x7F};  // 67 bytes from 128 back
  const Bytes handMade = Joined(Joined(literal, shortCopy), longCopy);
  Bytes handMadeContent(literal.begin() + 1, literal.end());
  for (int i = 0; i < 18; ++i) handMadeContent.push_back(handMadeContent.back());
  for (int i = 0; i < 67; ++i) handMadeContent.push_back(handMadeContent[handMadeContent.size() - 128]);
  // Ten literal bytes, then a copy from 11 back (and bytes never reached,
  // so that the chunk's stored bytes could fill its sector).
  const Bytes ten = RandomBytes(10, 8);
  const Bytes beforeStart = Joined(Joined(Joined({0x89}, ten), {0x7F, 0x00, 0x0A}), Bytes(20, 0));
  const Bytes nothing;
  // 40 KiB, two whole quarters and a half, then a copy from 64 KiB back.
  const Bytes noise = RandomBytes(40 * 1024, 10);
  const Bytes lateBeforeStart = Joined(AdcCompress(noise), {0x7F, 0xFF, 0xFF});

  const std::vector<Case> cases = {
      {"sound", codes, data.size(), DecodeStatus::Ok, &data},
      {"sound, room to spare", codes, data.size() + 40 * 512, DecodeStatus::Ok, &data},
      {"both copy sizes, overlapping their output", handMade, 512, DecodeStatus::Ok, &handMadeContent},
      // No end code: what follows the codes is decoded too, here past the room.
      {"other bytes after the codes", Joined(codes, literal), data.size(), DecodeStatus::TooLong, &data},
      {"cut inside a literal run", Cut(codes, codes.size() - 1), data.size(), DecodeStatus::TooShort, &data},
      {"cut inside a copy code", Cut(handMade, handMade.size() - 1), 512, DecodeStatus::TooShort, &handMadeContent},
      {"cut after a quarter", Cut(codes, codes.size() / 2), data.size(), DecodeStatus::TooShort, &data},
      {"a copy from before the start", beforeStart, 512, DecodeStatus::Corrupt, &ten},
      {"a copy from before the start after quarters", lateBeforeStart, noise.size(), DecodeStatus::Corrupt, &noise},
      {"room for part of the first quarter", codes, 8 * 1024, DecodeStatus::TooLong, &data},
      {"room one sector short", codes, data.size() - 512, DecodeStatus::TooLong, &data},
      {"no codes", {}, 512, DecodeStatus::Ok, &nothing},
  };
  for (const Case& c : cases) Check(c, kUdifAdc, AdcResult);
}
