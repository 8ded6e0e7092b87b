/*
 * Gives each test its own working directory and builds repeatable byte buffers for image fixtures.
 * SetUp and TearDown bracket a test and share dir_ and previous_, so relative paths land in the
 * scratch folder. The buffer builders depend only on their arguments, so a test can rebuild the
 * bytes it expects. Compression goes through DeflateWith, and RawInflate reads a raw stream back.
 */
#include "support/support.h"

#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>

#include "platform/dos.h"
#include "platform/libraries.h"

void ScratchTest::SetUp() {
  OpenOptionalLibraries();
  previous_ = std::filesystem::current_path();
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would nest directories:
  // Suite/Case.Run/0 becomes Suite_Case.Run_0.
  for (char& c : leaf)
    if (c == '/') c = '_';
  dir_ = std::filesystem::temp_directory_path() / ("vellumix-" + std::to_string(getpid())) / leaf;
  // A reused process id can meet a folder left by an aborted run, so it is emptied first.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  std::filesystem::current_path(dir_);
}

void ScratchTest::TearDown() {
  // Step out first, so the process does not stand in the directory being deleted.
  std::filesystem::current_path(previous_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  std::filesystem::remove(dir_.parent_path(), ignored);  // the process's folder, once empty
  EXPECT_EQ(OpenHandleCount(), 0) << "a file handle was left open";
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // ASSERT_TRUE returns from this function only, so the caller carries on after a failed write.
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as empty, just like one with no bytes.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"disc ", "image ", "sector ", "track ", "volume ", "data ", "the ", "of "};
  std::mt19937 rng(seed);
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const char* w = words[rng() % 8];
    while (*w && b.size() < n) b.push_back(static_cast<uint8_t>(*w++));
  }
  return b;
}

// Packs two decimal digits into a byte, 59 to 0x59; v must be below 100.
static uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

Bytes RawSector(uint32_t lba, uint8_t mode, const Bytes& payload) {
  Bytes s(2352, 0);
  s[0] = 0x00;
  for (int i = 1; i < 11; ++i) s[i] = 0xFF;
  s[11] = 0x00;
  // Sector 16 gives address 166, stored as 00 02 16: 2 seconds of 75 frames, then 16 frames.
  uint32_t address = lba + 150;
  s[12] = Bcd(address / 4500);
  s[13] = Bcd(address / 75 % 60);
  s[14] = Bcd(address % 75);
  s[15] = mode;
  // In mode 2 the subheader at 16 to 23 stays zero. A 2048-byte payload then ends at 2072, leaving
  // 280 bytes of filler; in mode 1 it leaves 288.
  size_t at = mode == 2 ? 24 : 16;
  for (size_t i = 0; i < payload.size() && at + i < 2352; ++i) s[at + i] = payload[i];
  // Fill the error-correction area with a recognisable pattern so a copier
  // that takes the wrong bytes is caught.
  for (size_t i = at + payload.size(); i < 2352; ++i) s[i] = 0xEC;
  return s;
}

Bytes SectorPayload(uint32_t index, uint32_t size) {
  Bytes p(size);
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>((index * 7 + i) ^ (index >> 8));
  // Index 258 starts 02 01. Only the low 16 bits count, so indexes 65536 apart give equal
  // payloads; size must be at least 2.
  p[0] = static_cast<uint8_t>(index);
  p[1] = static_cast<uint8_t>(index >> 8);
  return p;
}

Bytes RawInflate(const uint8_t* data, size_t length, size_t capacity) {
  Bytes out(capacity);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return {};
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(capacity);
  // Z_FINISH wants the whole stream in one call, so a truncated input or too small a capacity ends
  // in an empty result.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return {};
  return out;
}

Bytes DeflateWith(const Bytes& data, int level, int windowBits, int flush, const Bytes* dictionary) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (dictionary != nullptr) deflateSetDictionary(&z, dictionary->data(), static_cast<uInt>(dictionary->size()));
  // deflateBound reckons with a single Z_FINISH call; the spare 16 bytes leave room for the marker
  // another flush mode may add.
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes RawDeflate(const Bytes& data, int level) { return DeflateWith(data, level, -15); }
Bytes ZlibCompress(const Bytes& data, int level) { return DeflateWith(data, level, 15); }

void AppendLe16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void AppendLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendLe64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendBe64(Bytes& b, uint64_t v) {
  AppendBe32(b, static_cast<uint32_t>(v >> 32));
  AppendBe32(b, static_cast<uint32_t>(v));
}
void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
