// What an image's bytes say it is, whatever its name: used to tell a user
// which format a refused file looks like, never to pick a reader silently.
#pragma once

#include <cstdint>

struct FileHandle;

// The extension of the format whose header opens the file, among the
// table's headers (MAGIC_LEADING): only magics no other image starts with
// by chance (a CSO, DAX, DAA, ISZ, ECM or CHD header). A file that starts
// with one is that format, whatever it is named. Reads the file's first
// bytes and leaves it at byte 0. Sets extension (null when no magic
// matches) and returns 0, or the file error.
int32_t SniffLeadingMagic(FileHandle* file, const char** extension);

// As SniffLeadingMagic, then the table's trailers (a UIF's, a DMG's: a
// file of another format may end with one by chance, so they only hint),
// nearest the end first, then its volume descriptors ("iso" for one in
// 2048-byte sectors, "bin" for one in raw 2352-byte sectors), nearest the
// start first. Null when the bytes say nothing.
const char* SniffFormat(FileHandle* file);
