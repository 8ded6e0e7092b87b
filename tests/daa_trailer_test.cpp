// The CRC-32 trailer every DAA and GBI chunk ends in: a chunk whose payload
// or trailer was changed, or whose stream ends before the trailer, fails at
// that chunk with the checksum message and the chunk's number, in DAA 0x100,
// 0x110, GBI and a protected image alike, and leaves exactly the chunks
// before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/messages.h"
#include "core/results.h"
#include "engine/job.h"
#include "formats/archive/daa_reader.h"
#include "support/archive_encoders.h"
#include "support/cli_run.h"
#include "support/daa110_writer.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"
#include "support/support.h"

namespace {

using C = Daa110Coding;

constexpr uint32_t kChunk = 32768;

// 180 KiB: six 32 KiB chunks, the last short.
Bytes SixChunkIso() { return MixedIso(90, 11); }

Bytes IsoPrefix(const Bytes& iso, uint32_t chunks) {
  return Bytes(iso.begin(), iso.begin() + static_cast<ptrdiff_t>(size_t{chunks} * kChunk));
}

enum class Family { Daa100, Daa110, Daa110Renumbered, Gbi, Protected };
enum class Damage { PayloadByte, TrailerByte, StreamEndsEarly };

const char* Name(Family f) {
  switch (f) {
    case Family::Daa100: return "DAA 0x100";
    case Family::Daa110: return "DAA 0x110";
    case Family::Daa110Renumbered: return "DAA 0x110, deflate block types renumbered";
    case Family::Gbi: return "GBI";
    case Family::Protected: return "protected DAA";
  }
  return "";
}

const char* Name(Damage d) {
  switch (d) {
    case Damage::PayloadByte: return "a payload byte changed";
    case Damage::TrailerByte: return "a trailer byte changed";
    case Damage::StreamEndsEarly: return "the stream ending before the trailer";
  }
  return "";
}

// One file of the family with chunk k damaged as asked.
Bytes Damaged(const Bytes& iso, Family family, Damage damage, uint32_t k) {
  size_t start = 0, length = 0;
  Bytes file;
  if (family == Family::Daa100) {
    DaaImage image = DaaFromIso(iso, kChunk);
    // Bytes after the stream, which the trailer covers as the writer wrote it.
    if (damage == Damage::StreamEndsEarly) image.chunks[k].resize(image.chunks[k].size() + 3, 0);
    file = EncodeDaa(image);
    start = 76 + 3 * image.chunks.size();
    for (uint32_t i = 0; i < k; ++i) start += image.chunks[i].size() + 4;
    length = image.chunks[k].size() + 4;
  } else {
    Daa110Options o;
    o.codings = {C::Lzma, C::Deflate, C::Stored};
    o.gbi = family == Family::Gbi;
    if (family == Family::Daa110Renumbered) o.blockCodes = 2;
    if (family == Family::Protected) o.password = "test";
    if (damage == Damage::StreamEndsEarly) o.junk = {{k, 3}};
    const Daa110Written w = WriteDaa110(iso, o);
    file = w.files[0];
    start = w.dataOffset + w.chunkStarts[k];
    length = w.chunkLengths[k];
  }
  if (damage == Damage::PayloadByte) file[start + length / 2] ^= 0x10;
  if (damage == Damage::TrailerByte) file[start + length - 1] ^= 0x01;
  return file;
}

class DaaTrailer : public ScratchTest {
 protected:
  void TearDown() override {
    JobState.options.password.clear();
    JobState.errorChunk = -1;
    ScratchTest::TearDown();
  }
};

TEST_F(DaaTrailer, EveryDamagedChunkFailsAtItsNumberWithTheChecksumMessage) {
  const Bytes iso = SixChunkIso();
  for (Family family : {Family::Daa100, Family::Daa110, Family::Daa110Renumbered, Family::Gbi, Family::Protected}) {
    for (Damage damage : {Damage::PayloadByte, Damage::TrailerByte, Damage::StreamEndsEarly}) {
      // 0x110 and GBI chunks run LZMA, deflate, stored, LZMA...: chunk 2
      // is stored (and has no stream to end early), 5 the short last one.
      for (uint32_t k : {0u, 1u, 2u, 3u, 5u}) {
        if (damage == Damage::StreamEndsEarly && family != Family::Daa100 && k % 3 == 2) continue;
        SCOPED_TRACE(std::string(Name(family)) + ", " + Name(damage) + ", chunk " + std::to_string(k));
        const Bytes file = Damaged(iso, family, damage, k);
        for (uint32_t threads : {1u, 8u}) {
          SCOPED_TRACE(threads);
          ThreadCount count(threads);
          JobState.options.password = family == Family::Protected ? "test" : "";
          JobState.errorChunk = -1;
          const HandlerRun run = RunHandler(ConvertDaa, family == Family::Gbi ? "disc.gbi" : "disc.daa", file);
          EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
          EXPECT_EQ(run.messageId, MSG_CHECKSUM_MISMATCH);
          EXPECT_EQ(JobState.errorChunk, k);
          EXPECT_TRUE(run.output == IsoPrefix(iso, k));
        }
      }
    }
  }
}

// No writer is known whose chunks carry no trailer: such an image is
// damage at its first chunk, not converted.
TEST_F(DaaTrailer, ChunksWithoutTrailersAreRefused) {
  DaaImage image = DaaFromIso(SixChunkIso(), kChunk);
  image.trailers = false;
  const HandlerRun run = RunHandler(ConvertDaa, "disc.daa", EncodeDaa(image));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_EQ(run.messageId, MSG_CHECKSUM_MISMATCH);
  EXPECT_EQ(JobState.errorChunk, 0);
  EXPECT_TRUE(run.output.empty());
}

// A 0x100 chunk that decodes to more or less than its share of the ISO the
// header gives fails there, the last chunk too.
TEST_F(DaaTrailer, Version100ChunksFillExactlyTheirShareOfTheIso) {
  const Bytes iso = SixChunkIso();
  const struct {
    const char* what;
    uint32_t chunk;
    Bytes data;  // what that chunk holds instead of its share
  } cases[] = {
      {"a middle chunk one byte short", 2, Bytes(kChunk - 1, 'x')},
      {"the last chunk one byte short", 5, Bytes(iso.size() - 5 * kChunk - 1, 'x')},
      {"the last chunk one byte long", 5, Bytes(iso.size() - 5 * kChunk + 1, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaaImage image = DaaFromIso(iso, kChunk);
    image.chunks[c.chunk] = RawDeflate(c.data);
    JobState.errorChunk = -1;
    const HandlerRun run = RunHandler(ConvertDaa, "disc.daa", EncodeDaa(image));
    EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
    EXPECT_EQ(run.messageId, MSG_ZLIB_ERROR);
    EXPECT_EQ(JobState.errorChunk, c.chunk);
    EXPECT_TRUE(run.output == IsoPrefix(iso, c.chunk));
  }
  // A header whose ISO size does not end in the last chunk is refused
  // before any chunk.
  DaaImage image = DaaFromIso(iso, kChunk);
  image.isoSize = iso.size() + kChunk;
  const HandlerRun run = RunHandler(ConvertDaa, "disc.daa", EncodeDaa(image));
  EXPECT_EQ(run.result, ERROR_OBJECT_WRONG_TYPE);
  EXPECT_TRUE(run.output.empty());
}

// The command line names the chunk after the message, and --test fails
// the same way.
TEST_F(DaaTrailer, TheCommandLineSaysWhichChunk) {
  WriteFile("disc.daa", Damaged(SixChunkIso(), Family::Daa100, Damage::PayloadByte, 3));
  for (const char* mode : {"-q", "-t"}) {
    SCOPED_TRACE(mode);
    const std::string out = Path("cli.out"), err = Path("cli.err");
    const CliRun r = Finish(Start({mode, "disc.daa"}, out, err), out, err);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("disc.daa: checksum mismatch: the image is damaged: chunk 3:"), std::string::npos) << r.err;
  }
}

}  // namespace
