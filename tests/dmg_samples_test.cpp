// Real Apple disk images, when the samples folder is beside
// the source tree: the LZFSE image and the zlib image of one disc give the
// same ISO, at one thread and at several.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/dmg/dmg.h"
#include "support/handler_run.h"
#include "support/parallel_run.h"

namespace {

Bytes ReadSample(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DmgSamples : public ScratchTest {};

TEST_F(DmgSamples, LzfseImageGivesTheZlibImagesIso) {
  const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  const std::filesystem::path udzo = samples / "20_hdiutil_udzo.dmg", ulfo = samples / "21_hdiutil_ulfo.dmg";
  if (!std::filesystem::exists(udzo) || !std::filesystem::exists(ulfo)) GTEST_SKIP() << "no samples at " << samples;
  for (uint32_t n : {1u, 8u}) {
    ThreadCount threads(n);
    const HandlerRun zlib = RunHandler(ConvertDmg, "udzo.dmg", ReadSample(udzo));
    const HandlerRun lzfse = RunHandler(ConvertDmg, "ulfo.dmg", ReadSample(ulfo));
    ASSERT_EQ(zlib.result, 0) << n;
    ASSERT_EQ(lzfse.result, 0) << n;
    EXPECT_GT(zlib.output.size(), 1u << 20) << n;
    EXPECT_EQ(lzfse.output.size(), zlib.output.size()) << n;
    EXPECT_TRUE(lzfse.output == zlib.output) << n;
  }
}

}  // namespace
