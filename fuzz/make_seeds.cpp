// Writes the fuzzers' seed corpora: small valid images of every format,
// built with the tests' own encoders. Companion files (DAA volumes, GI
// parts) are joined with the harness's volume separator.
//   make_seeds DIR    writes DIR/<format>/<name>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/archive_encoders.h"
#include "support/chd_writer.h"
#include "support/cso_encoder.h"
#include "support/daa110_writer.h"
#include "support/dax_encoder.h"
#include "support/isz_writer.h"
#include "support/lzfse_encoder.h"
#include "support/support.h"
#include "support/track_encoders.h"
#include "support/udif_writer.h"

namespace {

const std::string kSeparator = "\n--VOLUME--\n";

std::filesystem::path root;

void Seed(const std::string& format, const std::string& name, const std::vector<Bytes>& files) {
  Bytes joined;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) joined.insert(joined.end(), kSeparator.begin(), kSeparator.end());
    Append(joined, files[i]);
  }
  std::filesystem::create_directories(root / format);
  FILE* f = std::fopen((root / format / name).c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(joined.data(), 1, joined.size(), f);
  std::fclose(f);
}

void SectorSeeds() {
  Bytes mode1, mode2, plain;
  for (uint32_t i = 0; i < 4; ++i) {
    Append(mode1, RawSector(i, 1, SectorPayload(i)));
    Append(mode2, RawSector(i, 2, SectorPayload(i)));
    Append(plain, SectorPayload(i));
  }
  Seed("sector", "mode1", {mode1});
  Seed("sector", "mode2", {mode2});
  Seed("sector", "plain", {plain});
  Bytes pdi = {0x54, 0x54, 0x41, 0x46, 0x4D, 0x50, 0x56, 0x4F, 0x42, 0x43, 0x44, 0x49, 0x4D, 0x47, 0x01, 0x00};
  pdi.resize(304, 0);
  Append(pdi, mode1);
  Seed("sector", "pdi", {pdi});
}

// The descriptor harness's input: the descriptor's text, the separator and
// the data file it names. A Mode 1 track of 20 sectors and 4 of audio after
// it, stored raw, in each text kind; the MDS of the tests' encoder; a cue
// sheet of a cooked track, a two-session CloneCD file and a TOC whose
// tracks are placed by "#offset" and START.
void DescriptorSeeds() {
  using namespace track_fixtures;
  const std::vector<Bytes> user = IsoUserData(20, 7);
  Bytes raw = Store(kRawMode1, 0, user);
  Append(raw, Audio(4, 3));
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  Seed("descriptor", "cue",
       {text("FILE \"f.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
             "  TRACK 02 AUDIO\n    INDEX 00 00:00:18\n    INDEX 01 00:00:20\n"),
        raw});
  Seed("descriptor", "cue-cooked",
       {text("REM SESSION 01\nFILE \"other name.iso\" BINARY\nTRACK 01 MODE1/2048\nPREGAP 00:02:00\nINDEX 01 00:00:00\n"
             "POSTGAP 00:00:10\nFILE \"b.wav\" WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n"),
        Store(kCooked, 0, user)});
  Seed("descriptor", "toc",
       {text("CD_ROM\nCD_TEXT { LANGUAGE 0 { TITLE \"a } b\" } }\nTRACK MODE1_RAW\n"
             "DATAFILE \"f.bin\" 00:00:20 // the data\nTRACK AUDIO\nNO COPY\nPREGAP 00:00:01\n"
             "FILE \"f.bin\" #47040 0 00:00:04\nSTART 00:00:01\n"),
        raw});
  Seed("descriptor", "toc-silence",
       {text("CD_ROM_XA\nTRACK AUDIO\nSILENCE 2352\nTRACK MODE2_RAW\nZERO MODE2_RAW 00:00:01\nDATAFILE \"f.bin\"\n"),
        Store(kRawMode2, 0, user)});
  auto entry = [](int n, int session, const char* point, int control, int plba) {
    return "[Entry " + std::to_string(n) + "]\nSession=" + std::to_string(session) + "\nPoint=" + point +
           "\nADR=0x01\nControl=" + std::to_string(control) + "\nPLBA=" + std::to_string(plba) + "\n";
  };
  const std::string head = "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=4\nSessions=1\nDataTracksScrambled=0\n";
  Seed("descriptor", "ccd",
       {text(head + entry(0, 1, "0xa0", 4, -1) + entry(1, 1, "0xa2", 0, 24) + entry(2, 1, "0x01", 4, 0) +
             entry(3, 1, "0x02", 0, 20) + "[TRACK 1]\nMODE=1\nINDEX 1=0\n[TRACK 2]\nMODE=0\nINDEX 0=18\nINDEX 1=20\n"),
        raw});
  Bytes sessions = Audio(4, 5);
  Append(sessions, Store(kRawMode2, 11404, user));
  Seed("descriptor", "ccd-sessions",
       {text(head + entry(0, 1, "0x01", 0, 0) + entry(1, 1, "0xa2", 0, 4) + entry(2, 2, "0x02", 4, 11404) +
             entry(3, 2, "0xa2", 0, 11424) + "; the data track of the second session\n[TRACK 2]\nMODE=2\n"),
        sessions});
  Seed("descriptor", "mds", {Mds({{{{0xAA, 1, 2352, 0, 0, 20}, {0xA9, 2, 2352, 20, 20 * 2352, 4}}}}), raw});
  Seed("descriptor", "mds-cooked", {Mds({{{{0xAA, 1, 2048, 0, 0, 20}}}}, "f.mdf"), Store(kCooked, 0, user)});
}

// The codec harness's input: flags (bit 0 zlib, bit 1 compress the rest
// first at level flags >> 2), the room and an edit, both 16-bit
// little-endian, then the block or the data.
void CodecSeeds(const Bytes& data) {
  const uint16_t room = static_cast<uint16_t>(data.size());
  auto seed = [&](const char* name, uint8_t flags, uint16_t edit, const Bytes& rest) {
    Bytes b = {flags};
    AppendLe16(b, room);
    AppendLe16(b, edit);
    Append(b, rest);
    Seed("codec", name, {b});
  };
  seed("raw", 0, 0, RawDeflate(data, 6));
  seed("zlib", 1, 0, ZlibCompress(data, 9));
  seed("make-raw", 2 | 6 << 2, 0xFFFF, data);
  seed("make-zlib", 3 | 1 << 2, 0xFFFF, data);
}

// The LZFSE harness's input: flags (bit 0 encode the rest first, block
// kind (flags >> 1) & 3), the room (24 bits) and an edit (32 bits), both
// little-endian, then the stream or the data.
void LzfseSeeds(const Bytes& data) {
  auto seed = [&](const char* name, uint8_t flags, uint32_t room, uint32_t edit, const Bytes& rest) {
    Bytes b = {flags, static_cast<uint8_t>(room), static_cast<uint8_t>(room >> 8), static_cast<uint8_t>(room >> 16)};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(edit >> (8 * i)));
    Append(b, rest);
    Seed("lzfse", name, {b});
  };
  const uint32_t room = static_cast<uint32_t>(data.size());
  const LzfseBlockKind kinds[] = {LzfseBlockKind::Stored, LzfseBlockKind::Lzvn, LzfseBlockKind::V1, LzfseBlockKind::V2};
  const char* names[] = {"stored", "lzvn", "v1", "v2"};
  for (uint8_t k = 0; k < 4; ++k) {
    seed(names[k], 0, room, 0, EncodeLzfse(data, kinds[k], 2048));
    seed((std::string("make-") + names[k]).c_str(), static_cast<uint8_t>(1 | k << 1 | 3 << 3), 0, 0xFFFFFFFF, data);
  }
}

// CHD files of the tests' writer: a DVD of every codec and map code, an
// uncompressed one, and a CD of the CD codecs with an audio track.
// ISZ: every chunk kind in one file, a set of three files whose chunks
// continue from file to file, the short header, and no chunk table.
void IszSeeds() {
  const std::vector<IszKind> kinds = {IszKind::Zlib, IszKind::Stored, IszKind::Zero, IszKind::Bzip2};
  IszOptions small;
  small.chunkSize = 4096;
  Bytes image = TextBytes(8 * 4096, 11);
  std::fill(image.begin() + 2 * 4096, image.begin() + 3 * 4096, 0);
  std::fill(image.begin() + 6 * 4096, image.begin() + 7 * 4096, 0);
  Seed("isz", "kinds", {WriteIsz(image, kinds, small).files[0]});
  Seed("isz", "split", WriteIsz(image, kinds, SplitInto(image, kinds, 3, small)).files);
  IszOptions bare = small;
  bare.headerSize = 48;
  Seed("isz", "short-header", {WriteIsz(image, {IszKind::Zlib, IszKind::Bzip2}, bare).files[0]});
  IszOptions raw = small;
  raw.chunkTable = false;
  Seed("isz", "raw", {WriteIsz(image, {}, raw).files[0]});
}

// Version 3 and 4 map entries: a hunk of one 8-byte pattern is mini, a
// copy of an earlier hunk refers to it, the rest are deflated and stored
// in turn, every fourth without a CRC.
std::vector<ChdHunkPick> LegacyPicks(const ChdFixture& f) {
  const uint32_t hb = f.hunkBytes;
  const size_t hunks = (f.data.size() + hb - 1) / hb;
  std::vector<ChdHunkPick> picks;
  for (size_t i = 0; i < hunks; ++i) {
    ChdHunkPick p{!f.codecs.empty() && i % 2 == 0 ? ChdPick::Slot0 : ChdPick::None, 0, i % 4 == 3};
    const auto hunk = f.data.begin() + static_cast<std::ptrdiff_t>(i * hb);
    if ((i + 1) * hb <= f.data.size()) {
      bool mini = true;
      for (uint32_t b = 8; b < hb && mini; ++b) mini = hunk[b] == hunk[b & 7];
      for (size_t j = 0; j < i && !mini && p.pick != ChdPick::Self; ++j)
        if (std::equal(hunk, hunk + hb, f.data.begin() + static_cast<std::ptrdiff_t>(j * hb)))
          p = {ChdPick::Self, static_cast<uint32_t>(j)};
      if (mini) p = {ChdPick::Mini, 0};
    }
    picks.push_back(p);
  }
  return picks;
}

// v3 and v4 files: a DVD's data with no metadata (these versions predate
// the DVD entry) of every map entry kind, and a CD of a Mode 1 track and
// an audio track described by CHT2 text and by the binary CHCD table.
void LegacyChdSeeds(const Bytes& iso) {
  ChdFixture dvd;
  dvd.version = 3;
  dvd.codecs = {"zlib"};
  dvd.data = iso;
  dvd.data.resize(iso.size() + 4096, 0);                                    // a mini hunk
  dvd.data.insert(dvd.data.end(), iso.begin() + 4096, iso.begin() + 8192);  // a copy of hunk 1
  dvd.data.insert(dvd.data.end(), iso.begin(), iso.begin() + 1000);         // a short last hunk
  dvd.picks = LegacyPicks(dvd);
  Seed("chd", "v3-dvd", {WriteChd(dvd)});

  ChdFixture cd;
  cd.version = 4;
  cd.codecs = {"zlib"};
  cd.hunkBytes = 4 * 2448;
  const std::vector<Bytes> user = track_fixtures::IsoUserData(20, 3);
  for (uint32_t i = 0; i < 20; ++i) Append(cd.data, ChdMode1Frame(150 + i, user[i]));
  cd.data.resize(20 * 2448 + 8 * 2448, 0);
  cd.meta = {ChdTrackEntry(1, "MODE1_RAW", 20), ChdTrackEntry(2, "AUDIO", 8, 2, true)};
  cd.picks = LegacyPicks(cd);
  Seed("chd", "v4-cd-cht2", {WriteChd(cd)});
  cd.meta = {ChdTrackTableEntry({{1, 20}, {7, 8}})};
  Seed("chd", "v4-cd-chcd", {WriteChd(cd)});
}

void ChdSeeds(const Bytes& iso) {
  ChdFixture dvd;
  dvd.codecs = {"lzma", "zlib", "huff", "flac"};
  dvd.data = Bytes(iso.begin(), iso.begin() + std::min<size_t>(iso.size(), 12 * 4096));
  dvd.meta.push_back({"DVD ", Bytes{0}, 1});
  for (uint32_t i = 0; i < 12; ++i) dvd.picks.push_back({static_cast<ChdPick>(i % 5), 0});
  Seed("chd", "dvd", {WriteChd(dvd)});
  ChdFixture zstd = dvd;
  zstd.codecs = {"zstd"};
  zstd.picks.clear();
  Seed("chd", "zstd", {WriteChd(zstd)});
  ChdFixture plain = dvd;
  plain.codecs.clear();
  plain.picks.clear();
  plain.rawSha1 = false;
  Seed("chd", "plain", {WriteChd(plain)});
  ChdFixture cd;
  cd.codecs = {"cdlz", "cdzl", "cdfl", "cdzs"};
  cd.hunkBytes = 8 * 2448;
  cd.unitBytes = 2448;
  const std::vector<Bytes> user = track_fixtures::IsoUserData(20, 3);
  for (uint32_t i = 0; i < 20; ++i) Append(cd.data, ChdMode1Frame(150 + i, user[i]));
  cd.data.resize(24 * 2448 + 8 * 2448, 0);
  cd.meta = {ChdTrackEntry(1, "MODE1_RAW", 20), ChdTrackEntry(2, "AUDIO", 8, 2, true)};
  for (uint32_t i = 0; i < 4; ++i) cd.picks.push_back({static_cast<ChdPick>(i), 0});
  Seed("chd", "cd", {WriteChd(cd)});
  LegacyChdSeeds(iso);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  root = argv[1];
  const Bytes iso = MixedIso(12, 5);
  SectorSeeds();
  DescriptorSeeds();
  Seed("cso", "plain", {BuildCso(CsoBlocksOf(iso, 2048)).bytes});
  ChdSeeds(iso);
  IszSeeds();
  CsoLayout aligned;
  aligned.align = 2;
  Seed("cso", "aligned", {BuildCso(CsoBlocksOf(iso, 2048), aligned).bytes});
  const Bytes tailed(iso.begin(), iso.end() - 700);  // ends in a short block
  Seed("cso", "tail", {BuildCsoOfImage(tailed, CsoTail::PaddedDeflated, {.blockSize = 4096}).bytes});
  // The LZ4 relatives, read by the same reader: ZSO, plain and aligned, and
  // a version 2 CSO of deflate, LZ4 and stored blocks.
  Seed("cso", "zso", {BuildCso(Lz4BlocksOf(iso, 2048, CsoFlavor::Zso), {.flavor = CsoFlavor::Zso}).bytes});
  Seed("cso", "zso-aligned",
       {BuildCso(Lz4BlocksOf(iso, 2048, CsoFlavor::Zso), {.flavor = CsoFlavor::Zso, .align = 2}).bytes});
  Seed("cso", "v2", {BuildCso(Lz4BlocksOf(iso, 2048, CsoFlavor::Cso2), {.flavor = CsoFlavor::Cso2}).bytes});
  Seed("dax", "plain", {BuildDax(DaxFramesOf(iso)).bytes});
  DaxLayout ranges;
  ranges.ranges = {{1, 1}};
  Seed("dax", "ranges", {BuildDax(DaxFramesOf(iso), ranges).bytes});
  DaxLayout exact;
  exact.imageSize = static_cast<uint32_t>(tailed.size());  // the last frame is padded past it
  Seed("dax", "padded", {BuildDax(DaxFramesOf(tailed, true), exact).bytes});
  Seed("gi", "parts", {Bytes(iso.begin(), iso.begin() + 5000), Bytes(iso.begin() + 5000, iso.end())});
  Seed("uif", "blocks", {EncodeUif(UifFromIso(iso, 4))});
  Bytes daa = EncodeDaa(DaaFromIso(iso, 8192));
  Seed("daa", "single", {daa});
  Seed("daa", "split", SplitDaa(daa, {daa.size() / 3, 2 * daa.size() / 3}, 8));
  // Version 0x110: LZMA chunks after the x86 filter; LZMA, deflate with
  // renumbered block types and stored chunks under every table
  // obfuscation; three volumes; a protected image (password "test").
  const Bytes wide = MixedIso(24, 5);  // three 16 KiB chunks
  Daa110Options lzma;
  lzma.chunkUnits = 1;
  Seed("daa", "v110-lzma", WriteDaa110(wide, lzma).files);
  Daa110Options mixed = lzma;
  mixed.codings = {Daa110Coding::Lzma, Daa110Coding::Deflate, Daa110Coding::Stored};
  mixed.blockCodes = 1;
  mixed.subtract = mixed.xorMask = mixed.deflateTable = true;
  Seed("daa", "v110-mixed", WriteDaa110(wide, mixed).files);
  Daa110Options split = lzma;
  split.codings = mixed.codings;
  split.volumeData = 9000;
  Seed("daa", "v110-split", WriteDaa110(wide, split).files);
  Daa110Options locked = split;
  locked.volumeData = 0;
  locked.password = "test";
  Seed("daa", "v110-password", WriteDaa110(wide, locked).files);
  // GBI: its masked table over LZMA, deflate and stored chunks, one file
  // and split.
  Daa110Options gbi = split;
  gbi.gbi = true;
  gbi.volumeData = 0;
  Seed("daa", "gbi-mixed", WriteDaa110(wide, gbi).files);
  gbi.volumeData = 9000;
  Seed("daa", "gbi-split", WriteDaa110(wide, gbi).files);
  UdifWriter dmg;
  dmg.Add(kUdifZlib, Bytes(iso.begin(), iso.begin() + 8192));
  dmg.Add(kUdifStored, Bytes(iso.begin() + 8192, iso.begin() + 10240));
  dmg.AddZeros(kUdifZero, 4);
  dmg.Add(kUdifBzip2, Bytes(iso.begin() + 10240, iso.begin() + 14336));
  dmg.Add(kUdifAdc, Bytes(iso.begin() + 14336, iso.begin() + 18432));
  dmg.EndTable();
  Seed("dmg", "chunks", {dmg.Image()});
  CodecSeeds(Bytes(iso.begin(), iso.begin() + 6000));
  LzfseSeeds(Bytes(iso.begin(), iso.begin() + 6000));
  return 0;
}
