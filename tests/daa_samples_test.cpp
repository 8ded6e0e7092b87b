// Real DAA-family images written by other software, when the samples folder
// is beside the source tree: each converts through the command line to the
// ISO it was made from, byte for byte, at one thread and at eight. They pass
// every chunk's check value on the way, and the protected one opens only
// with its password.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/support.h"

namespace {

const std::filesystem::path& Samples() {
  static const std::filesystem::path samples = std::filesystem::path(__FILE__).parent_path() / "../../shared/samples";
  return samples;
}

struct Sample {
  const char* what;
  std::vector<std::string> files;  // the first file, then its volumes
  std::vector<std::string> options;
};

const Sample kSamples[] = {
    {"DAA 0x100 in two volumes", {"02_poweriso-4.6-split3.daa", "02_poweriso-4.6-split3.d00"}, {}},
    {"DAA 0x110, one LZMA chunk", {"02_poweriso-4.6-bestcompression.daa"}, {}},
    {"DAA 0x100, protected", {"02_poweriso-4.6-encrypted.daa"}, {"--password", "test"}},
    {"GBI 0x110, deflate", {"01_gburner-4.3.gbi"}, {}},
};

class DaaSamples : public ScratchTest {
 protected:
  CliRun Run(const std::vector<std::string>& args) {
    const std::string out = Path("cli.out"), err = Path("cli.err");
    CliRun r = Finish(Start(args, out, err), out, err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return r;
  }
};

TEST_F(DaaSamples, EveryRealImageConvertsToItsIsoAtOneAndEightThreads) {
  if (!std::filesystem::exists(Samples() / "00_input.iso")) GTEST_SKIP() << "no samples at " << Samples();
  const Bytes iso = ReadFile((Samples() / "00_input.iso").string());
  for (const Sample& sample : kSamples) {
    for (const std::string& file : sample.files) {
      std::filesystem::copy_file(Samples() / file, dir_ / file, std::filesystem::copy_options::overwrite_existing);
    }
    for (const char* threads : {"1", "8"}) {
      std::vector<std::string> args{"-q", "-f", "--threads", threads, "-o", "out.iso"};
      args.insert(args.end(), sample.options.begin(), sample.options.end());
      args.push_back(sample.files.front());
      const CliRun r = Run(args);
      EXPECT_EQ(r.status, 0) << sample.what << " at " << threads << ": " << r.err;
      EXPECT_TRUE(ReadFile("out.iso") == iso) << sample.what << " at " << threads;
      std::filesystem::remove("out.iso");
    }
  }
}

// The protected image refuses a wrong password before any output exists.
TEST_F(DaaSamples, TheProtectedImageRefusesAWrongPassword) {
  const std::filesystem::path image = Samples() / "02_poweriso-4.6-encrypted.daa";
  if (!std::filesystem::exists(image)) GTEST_SKIP() << "no samples at " << Samples();
  std::filesystem::copy_file(image, dir_ / "p.daa");
  const CliRun r = Run({"-q", "--password", "tesT", "-o", "out.iso", "p.daa"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists("out.iso"));
}

}  // namespace
