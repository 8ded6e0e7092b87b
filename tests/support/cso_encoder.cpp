/*
 * Turns lists of prepared blocks into CSO, ZSO or CSO version 2 files in memory, and cuts images
 * into such lists. The cutters only pick a kind for each block; what they compress on the way
 * serves to compare sizes, and BuildCso compresses again for the file. BuildCso appends header,
 * zeroed index and blocks to one growing buffer, notes each block's position as it goes, and
 * writes the index over the zeros at the end.
 */
#include "support/cso_encoder.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <utility>

namespace {

void PadTo(Bytes& b, uint8_t align, uint8_t padByte) {
  // The gap depends on the size of the whole file so far: with align 3, a file of 2049 bytes gets
  // seven pad bytes to reach 2056. Align 0 adds nothing.
  const uint64_t unit = uint64_t{1} << align;
  while (b.size() % unit != 0) b.push_back(padByte);
}

}  // namespace

Bytes Lz4Block(const Bytes& data, int level) {
  // This is the worst-case size, so data that does not compress still fits; the result may then be
  // longer than the input.
  Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
  const char* from = reinterpret_cast<const char*>(data.data());
  char* to = reinterpret_cast<char*>(out.data());
  const int size = static_cast<int>(data.size()), room = static_cast<int>(out.size());
  const int n = level > 0 ? LZ4_compress_HC(from, to, size, room, level) : LZ4_compress_default(from, to, size, room);
  out.resize(static_cast<size_t>(n));
  return out;
}

CsoFile BuildCso(const std::vector<CsoFixtureBlock>& blocks, const CsoLayout& layout) {
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  const CsoFlavor flavor = layout.flavor;
  CsoFile file;
  Bytes& b = file.bytes;
  b = {flavor == CsoFlavor::Zso ? uint8_t{'Z'} : uint8_t{'C'}, 'I', 'S', 'O'};
  AppendLe32(b, flavor == CsoFlavor::Cso2 ? 24 : layout.headerSize);
  AppendLe64(b, layout.totalBytes != 0 ? layout.totalBytes : uint64_t{n} * layout.blockSize);
  AppendLe32(b, layout.blockSize);
  b.push_back(flavor == CsoFlavor::Cso2 ? 2 : layout.version);
  b.push_back(layout.align);
  b.push_back(0);
  b.push_back(0);
  // One entry more than there are blocks, so the last block has an end too: three blocks make 24 +
  // 16 = 40 bytes.
  b.resize(24 + 4 * (size_t{n} + 1), 0);  // index, filled in below
  file.indexEnd = b.size();
  PadTo(b, layout.align, layout.padByte);

  std::vector<uint32_t> index;
  for (const CsoFixtureBlock& block : blocks) {
    file.blockOffsets.push_back(b.size());
    // Taken before the data is appended. The shift loses no bits because PadTo has already brought
    // the size to a multiple of 2^align.
    uint32_t entry = static_cast<uint32_t>(b.size() >> layout.align);
    bool flagged = false;
    switch (block.kind) {
      case CsoFixtureBlock::Store:
        flagged = flavor != CsoFlavor::Cso2;
        Append(b, block.data);
        // Version 2 knows a stored block by its length alone.
        if (flavor == CsoFlavor::Cso2 && block.data.size() < layout.blockSize)
          b.resize(b.size() + layout.blockSize - block.data.size(), 0);
        break;
      case CsoFixtureBlock::Raw: Append(b, block.data); break;
      case CsoFixtureBlock::Deflate: Append(b, RawDeflate(block.data, layout.level)); break;
      case CsoFixtureBlock::Lz4:
      case CsoFixtureBlock::RawLz4:
        flagged = flavor == CsoFlavor::Cso2;
        Append(b, block.kind == CsoFixtureBlock::Lz4 ? Lz4Block(block.data) : block.data);
        break;
    }
    // An explicit flag wins over the kind, so an entry can contradict the bytes behind it.
    if (block.flag >= 0) flagged = block.flag != 0;
    if (flagged) entry |= 0x80000000u;
    index.push_back(entry);
    PadTo(b, layout.align, layout.padByte);
  }
  // The end entry lies after the last block's padding and never carries bit 31.
  index.push_back(static_cast<uint32_t>(b.size() >> layout.align));
  for (size_t i = 0; i < index.size(); ++i)
    for (int k = 0; k < 4; ++k) b[24 + 4 * i + k] = static_cast<uint8_t>(index[i] >> (8 * k));
  return file;
}

std::vector<CsoFixtureBlock> CsoBlocksOf(const Bytes& image, uint32_t blockSize, bool storeAll) {
  std::vector<CsoFixtureBlock> blocks;
  for (size_t at = 0; at < image.size(); at += blockSize) {
    // An image of 5000 bytes in blocks of 2048 gives 2048, 2048 and 904; an empty image gives no
    // blocks.
    size_t length = std::min<size_t>(blockSize, image.size() - at);
    CsoFixtureBlock block;
    block.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + length));
    block.kind = storeAll ? CsoFixtureBlock::Store : CsoFixtureBlock::Deflate;
    blocks.push_back(block);
  }
  return blocks;
}

std::vector<CsoFixtureBlock> Lz4BlocksOf(const Bytes& image, uint32_t blockSize, CsoFlavor flavor) {
  std::vector<CsoFixtureBlock> blocks;
  for (size_t at = 0, k = 0; at < image.size(); at += blockSize, ++k) {
    const size_t length = std::min<size_t>(blockSize, image.size() - at);
    CsoFixtureBlock block;
    block.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + length));
    const bool deflate = flavor == CsoFlavor::Cso2 && k % 2 == 1;
    block.kind = deflate ? CsoFixtureBlock::Deflate : CsoFixtureBlock::Lz4;
    const size_t packed = deflate ? RawDeflate(block.data, 9).size() : Lz4Block(block.data).size();
    // The limit is the full block size even for a short tail. In version 2 a block that long would
    // be read as stored, whatever its codec.
    if (packed >= blockSize) block.kind = CsoFixtureBlock::Store;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

CsoFile BuildCsoOfImage(const Bytes& image, CsoTail tail, CsoLayout layout) {
  const size_t blockSize = layout.blockSize;
  std::vector<CsoFixtureBlock> blocks;
  for (size_t at = 0; at < image.size(); at += blockSize) {
    const size_t length = std::min(blockSize, image.size() - at);
    CsoFixtureBlock block;
    block.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + length));
    if (length < blockSize) {
      // Only the last block can be short, so leaving the loop loses nothing else. The total below
      // still counts the dropped bytes.
      if (tail == CsoTail::Dropped) break;
      if (tail != CsoTail::Short) block.data.resize(blockSize, 0);
      if (tail == CsoTail::PaddedStored) block.kind = CsoFixtureBlock::Store;
    } else if (RawDeflate(block.data, layout.level).size() >= blockSize) {
      block.kind = CsoFixtureBlock::Store;
    }
    blocks.push_back(std::move(block));
  }
  // 0 would mean "blocks x block size"; an empty image has no blocks anyway.
  layout.totalBytes = image.size();
  return BuildCso(blocks, layout);
}
