// The block tables of a DMG, read once for a view: the property list is
// parsed and every table checked exactly as a conversion checks it before
// it writes the table's chunks (ReadDmgIndex), and each table is kept.
#pragma once

#include <cstdint>
#include <vector>

struct FileHandle;

// One block table as its "data" element held it, and where it starts.
struct DmgTableCopy {
  std::vector<uint8_t> bytes;
  uint64_t first = 0;  // its first sector in the image
};

struct DmgIndex {
  int64_t sourceSize = 0;     // bytes in the image file
  uint64_t imageSectors = 0;  // as the trailer declares them, or the bound
  bool declared = false;      // the trailer declares the image's size
  uint64_t sectors = 0;       // what the tables cover together: the image
  std::vector<DmgTableCopy> tables;
};

// Reads the trailer and the property list of the image open as input and
// keeps its tables, all checked and covering the image. 0, or the error
// with the job's message and reason, as a conversion fails before its
// first chunk. Leaves input at position 0.
int32_t ReadDmgIndex(FileHandle* input, DmgIndex& index);

// Keeps a copy of the table that TakeBlockTable took (block_table.cpp).
void KeepBlockTable(DmgIndex& index, const uint8_t* table, uint32_t length, uint64_t first);
