#include "support/cso_encoder.h"

#include <algorithm>
#include <utility>

namespace {

void PadTo(Bytes& b, uint8_t align, uint8_t padByte) {
  const uint64_t unit = uint64_t{1} << align;
  while (b.size() % unit != 0) b.push_back(padByte);
}

}  // namespace

CsoFile BuildCso(const std::vector<CsoFixtureBlock>& blocks, const CsoLayout& layout) {
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  CsoFile file;
  Bytes& b = file.bytes;
  b = {'C', 'I', 'S', 'O'};
  AppendLe32(b, layout.headerSize);
  AppendLe64(b, layout.totalBytes != 0 ? layout.totalBytes : uint64_t{n} * layout.blockSize);
  AppendLe32(b, layout.blockSize);
  b.push_back(layout.version);
  b.push_back(layout.align);
  b.push_back(0);
  b.push_back(0);
  b.resize(24 + 4 * (size_t{n} + 1), 0);  // index, filled in below
  file.indexEnd = b.size();
  PadTo(b, layout.align, layout.padByte);

  std::vector<uint32_t> index;
  for (const CsoFixtureBlock& block : blocks) {
    file.blockOffsets.push_back(b.size());
    uint32_t entry = static_cast<uint32_t>(b.size() >> layout.align);
    if (block.kind == CsoFixtureBlock::Store) {
      entry |= 0x80000000u;
      Append(b, block.data);
    } else if (block.kind == CsoFixtureBlock::Raw) {
      Append(b, block.data);
    } else {
      Append(b, RawDeflate(block.data, layout.level));
    }
    index.push_back(entry);
    PadTo(b, layout.align, layout.padByte);
  }
  index.push_back(static_cast<uint32_t>(b.size() >> layout.align));
  for (size_t i = 0; i < index.size(); ++i)
    for (int k = 0; k < 4; ++k) b[24 + 4 * i + k] = static_cast<uint8_t>(index[i] >> (8 * k));
  return file;
}

std::vector<CsoFixtureBlock> CsoBlocksOf(const Bytes& image, uint32_t blockSize, bool storeAll) {
  std::vector<CsoFixtureBlock> blocks;
  for (size_t at = 0; at < image.size(); at += blockSize) {
    size_t length = std::min<size_t>(blockSize, image.size() - at);
    CsoFixtureBlock block;
    block.data.assign(image.begin() + static_cast<std::ptrdiff_t>(at),
                      image.begin() + static_cast<std::ptrdiff_t>(at + length));
    block.kind = storeAll ? CsoFixtureBlock::Store : CsoFixtureBlock::Deflate;
    blocks.push_back(block);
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
