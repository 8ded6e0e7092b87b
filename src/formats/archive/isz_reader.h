// ISZ images: an ISO cut into chunks of one size, each stored, all zero,
// zlib- or bzip2-compressed, optionally split over segment files x.isz,
// x.i01, x.i02, ... All numbers are little-endian and unaligned:
//
//   offset  size  field
//    0       4    magic "IsZ!"
//    4       1    header size: 48, or 64 with the two CRCs below
//    5       1    version (1)
//    6       4    volume serial, repeated in every segment's header
//   10       2    sector size
//   12       4    total sectors: the image is total sectors x sector size
//   16       1    encryption: 0 none, 1 password, 2..4 AES-128/192/256
//   17       8    segment size (0: one file)
//   25       4    chunk count: the image in chunks, rounded up
//   29       4    chunk size, a multiple of the sector size
//   33       1    bytes per chunk table entry (3 in the files seen)
//   34       1    this file's segment number (0: the first)
//   35       4    chunk table offset; 0: the image is stored as it is
//   39       4    segment table offset; 0: one file
//   43       4    data offset: where chunk 0's bytes start
//   47       1    reserved
//   48       4    NOT of the CRC-32 of the image
//   52       4    stored bytes (for information)
//   56       4    unused
//   60       4    NOT of the CRC-32 of every chunk's stored bytes
//
// Both tables are XORed with the repeating key B6 8C A5 DE (the NOT of
// "IsZ!"), counted from each table's start. A chunk table entry's top two
// bits are the chunk's kind (0 zero, 1 stored, 2 zlib, 3 bzip2 with its
// "BZh" overwritten), the rest its stored length. Chunks lie end to end
// from the data offset. A segment table entry of 24 bytes gives a file's
// size (64 bits), its chunk count, its first chunk, the offset of its first
// whole chunk, and how many bytes of its last chunk continue in the next
// file, just before that file's first whole chunk; an entry of size 0 ends
// the table.
#pragma once

#include <cstdint>

#include "core/shell.h"

struct FileHandle;

// The "isz" row's converter: every chunk in order, both CRCs checked when
// the header has them. Encrypted images are refused with their message.
int32_t ConvertIsz(ShellWindow* window, FileHandle* input, FileHandle* output);
// The header and the tables: image size, chunk size and count, the kinds of
// chunk, the segment files, and whether the image is encrypted.
int32_t DescribeIsz(FileHandle* input, struct ImageFacts& facts);
