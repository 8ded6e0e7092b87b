// What an image's bytes say it is, whatever its name: used to tell a user
// which format a refused file looks like, never to pick a reader silently.
#pragma once

#include <cstdint>

struct FileHandle;

// The extension of the format whose magic opens the file, among the formats
// the table reads: only magics no other image starts with by chance (a CSO,
// DAX, DAA, ISZ, ECM or CHD header). A file that starts with one is that
// format, whatever it is named. Reads the file's first bytes and leaves it
// at byte 0. Sets extension (null when no magic matches) and returns 0, or
// the file error.
int32_t SniffLeadingMagic(FileHandle* file, const char** extension);

// As SniffLeadingMagic, then the trailers of UIF and DMG images (which a
// file of another format may end with by chance, so they only hint), then
// "iso" for an ISO 9660 volume descriptor in 2048-byte sectors and "bin" for
// one in raw 2352-byte sectors. Null when the bytes say nothing.
const char* SniffFormat(FileHandle* file);
