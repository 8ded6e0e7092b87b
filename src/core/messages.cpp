/*
 * Packs a table of English texts into one byte block at compile time and answers each lookup from
 * that block. A request scans the block for its id, then offers the built-in text to the installed
 * catalog function, whose non-null answer wins. The catalog pointer is the one piece of state that
 * changes at run time.
 */
#include "core/messages.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

struct Builtin {
  int32_t id;
  std::string_view text;
};

// ISO-8859-1 texts, in block order.
constexpr Builtin kTexts[] = {
    {0, "_Go!"},
    {1, "_Ok"},
    {2, "_Stop"},
    {3, "Output"},
    {4, "Compression"},
    {5, "Default"},
    {6, "Level 1"},
    {7, "Level 2"},
    {8, "Level 3"},
    {9, "Level 4"},
    {10, "Level 5"},
    {11, "Level 6"},
    {12, "Level 7"},
    {13, "Level 8"},
    {14, "Level 9"},
    {15, "_Yes|_No"},
    {101, "About..."},
    {102, "Iconify"},
    {103, "Quit"},
    {200,
     "%s version %ld.%ld\n\n"
     "Converts CD and DVD images to ISO and compresses ISO to CSO.\n"
     "Written by the Vellumix developers."},
    {201, "Error"},
    {202, "unsupported diskimage format"},
    {203, "expat.library required"},
    {204, "z.library required"},
    {205, "expat.library error"},
    {206, "z.library error"},
    {207, "no diskimage file selected"},
    {208, "Delete partial output file?"},
    {209, "no data track: this is an audio disc"},
    {210, "unsupported DAA version"},
    {211, "encrypted image"},
    {212, "password required"},
    {213, "wrong password"},
    {214, "encrypted ISZ image: not supported"},
    {215, "CHD needs its parent image: not supported"},
    {216, "hard disk CHD: not a CD or DVD image"},
    {217, "GD-ROM CHD: not supported"},
    {218, "LZMA data error"},
    {219, "_Ok|_Cancel"},
    {220, "checksum mismatch: the image is damaged"},
    {221, "the output name is not a plain file"},
    {222, "damaged image: a block does not decode"},
    {223, "it looks like CD audio: 2352-byte sectors with no sync and no volume descriptor"},
    {224, "no sync, and no ISO 9660 or CD-i volume descriptor at sector 16"},
    {228, "damaged image: a block table is not valid"},
    {229, "damaged image: the block tables do not cover the image"},
    {230, "image too large: it declares more than 1 TiB"},
    {231, "image too large: it decodes to more than 1 TiB"},
    {232, "chunk"},
    {233, "unsupported GBI variant"},
    {234, "next GBI volume not found (neither its .gNN nor its .dNN name)"},
    {239, "Image: %s"},
    {240, "The partial output was kept as %s"},
    {245, "the data track holds no sectors"},
    {270, "Wrote %s (%s) in %s"},
    {271, "Wrote %s (%s) and %s (%s) in %s"},
    {272, "%s is already an ISO image: nothing written"},
    {273, "Stopped"},
    {274, "Replace %s?"},
    {275, "Disc images"},
    {276, "All files"},
    {277, "Filename:"},
    {278, "Show:"},
    {279, "Preview"},
    {280, "Favorites"},
    {281, "Custom Filter"},
    {282, "Cancel"},
    {283, "Show hidden files"},
    {284, "File Systems"},
    {309, "_Mount"},
    {310, "The image is mounted as %s"},
    {311, "the image could not be mounted"},
};

// A string_view of a literal leaves out its terminator, so it is counted here: "_Go!" takes 4 + 1
// + 1 = 6 bytes, "_Ok" takes 3 + 1 = 4.
constexpr size_t EntryLength(std::string_view text) {
  size_t n = text.size() + 1;  // the NUL
  return n + (n & 1);          // and a fill byte to keep entries even
}

// Must add up exactly what BuildBlock writes, 6 header bytes and the padded text, as the sum is
// the array's size. "_Go!" fills 12 bytes, so the entry of id 1 starts at offset 12.
constexpr size_t BlockSize() {
  size_t total = 0;
  for (const Builtin& b : kTexts) total += 6 + EntryLength(b.text);
  return total;
}

constexpr std::array<uint8_t, BlockSize()> BuildBlock() {
  std::array<uint8_t, BlockSize()> block{};
  size_t at = 0;
  for (const Builtin& b : kTexts) {
    uint32_t id = static_cast<uint32_t>(b.id);
    size_t length = EntryLength(b.text);
    block[at++] = static_cast<uint8_t>(id >> 24);
    block[at++] = static_cast<uint8_t>(id >> 16);
    block[at++] = static_cast<uint8_t>(id >> 8);
    block[at++] = static_cast<uint8_t>(id);
    // The length gets only 16 bits, so a padded text must stay below 65536 bytes, or the walk in
    // GetBuiltinString would land in the middle of an entry.
    block[at++] = static_cast<uint8_t>(length >> 8);
    block[at++] = static_cast<uint8_t>(length);
    // Zeros past the text's end give both the NUL and the fill byte.
    for (size_t i = 0; i < length; ++i) block[at + i] = i < b.text.size() ? static_cast<uint8_t>(b.text[i]) : 0;
    at += length;
  }
  return block;
}

constexpr auto kBlock = BuildBlock();

// Null means no translation, both before the first SetCatalogLookup and after a call that passes
// null.
CatalogLookup catalogLookup = nullptr;

}  // namespace

std::span<const uint8_t> BuiltinMessageBlock() { return kBlock; }

void SetCatalogLookup(CatalogLookup lookup) { catalogLookup = lookup; }

const char* GetBuiltinString(int32_t id) {
  // Walk the entries; the walk ends at the block's end, so an unknown id
  // cannot run past it.
  size_t at = 0;
  while (at + 6 <= kBlock.size()) {
    // The top byte becomes unsigned before its shift, since 128 or more shifted left by 24 would
    // not fit a signed int.
    int32_t entryId = static_cast<int32_t>(static_cast<uint32_t>(kBlock[at]) << 24 | kBlock[at + 1] << 16 |
                                           kBlock[at + 2] << 8 | kBlock[at + 3]);
    size_t length = static_cast<size_t>(kBlock[at + 4] << 8 | kBlock[at + 5]);
    // The result points into the static block, so it stays valid for the whole run and must not be
    // freed. If an id stood in the table twice, the first entry would win.
    if (entryId == id) return reinterpret_cast<const char*>(kBlock.data() + at + 6);
    at += 6 + length;
  }
  return "";
}

const char* GetString(int32_t id) {
  const char* builtin = GetBuiltinString(id);
  // An unknown id yields an empty text and skips the catalog, so the catalog is asked only about
  // ids that have a built-in text.
  if (catalogLookup != nullptr && *builtin != '\0') {
    if (const char* translated = catalogLookup(id, builtin)) return translated;
  }
  return builtin;
}
