// What an image is, told from its headers and tables alone: the facts the
// command line's --info shows, filled by each format's describe handler.
// Nothing is decoded and nothing is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FileHandle;

struct TrackFacts {
  uint32_t session = 1;
  uint32_t number = 0;
  bool audio = false;
  bool chosen = false;        // the data track a conversion copies
  std::string file;           // the file that holds it
  uint64_t offset = 0;        // byte offset of its first stored sector
  bool offsetInData = false;  // offset counts in the image's decoded data (a CHD's hunks), not in file
  uint32_t stride = 0;        // stored bytes per sector
  uint32_t userDataOffset = 0;
  uint64_t sectors = 0;
  int64_t startLba = 0;
};

struct ImageFacts {
  std::string format;       // the extension of the format row that reads it, "cso"
  std::string version;      // as the format numbers it ("1", "0x100"); empty when it has none
  int64_t isoSize = -1;     // bytes of the ISO a conversion gives; -1 when only a conversion can tell
  std::string compression;  // the kinds of block it holds: "deflate", "zlib, bzip2", "none"
  uint32_t blockSize = 0;   // bytes of image per block or chunk; 0 when not cut in blocks
  uint64_t blocks = 0;
  bool encrypted = false;
  std::string tableMask;           // how the block table is masked, when it always is (GBI): "less 0xEB, XOR 0x1A"
  std::vector<std::string> files;  // every file the image is made of, the image first
  // Sector images: the layout of the sectors copied.
  uint32_t sectorSize = 0;  // stored bytes per sector; 0 for other images
  uint32_t userDataOffset = 0;
  uint64_t startOffset = 0;
  uint64_t sectors = 0;
  std::vector<TrackFacts> tracks;  // from the image's descriptor, when it has one
  std::vector<std::string> notes;  // what a conversion of it notes, filled by the front end
  // Asked by the describe handler's caller, not told: the description is
  // the user's (--info), so a split set with a file missing that the
  // conversion will need fails it. A conversion's own look at the headers
  // leaves it false and meets the gap where its data does.
  bool wholeSet = false;
};

// Fills facts' sector fields and ISO size from the sector layout and count
// in JobState, as a probe and count (of a sector image, or of the image an
// ECM holds) left them.
void SectorLayoutFacts(ImageFacts& facts);
