// Message ids with their built-in English texts, and the lookup every
// user-visible text goes through.
#pragma once

#include <cstdint>
#include <span>

enum MessageId : int32_t {
  MSG_GO = 0,
  MSG_OK = 1,
  MSG_STOP = 2,
  MSG_OUTPUT = 3,
  MSG_COMPRESSION = 4,
  MSG_LEVEL_DEFAULT = 5,  // 6..14 are "Level 1".."Level 9"
  MSG_YES_NO = 15,
  MSG_ABOUT = 101,
  MSG_ICONIFY = 102,
  MSG_QUIT = 103,
  MSG_ABOUT_BODY = 200,
  MSG_ERROR = 201,
  MSG_UNSUPPORTED = 202,
  MSG_EXPAT_REQUIRED = 203,
  MSG_ZLIB_REQUIRED = 204,
  MSG_EXPAT_ERROR = 205,
  MSG_ZLIB_ERROR = 206,
  MSG_NO_FILE = 207,
  MSG_DELETE_PARTIAL = 208,
  MSG_NO_DATA_TRACK = 209,
  MSG_DAA_VERSION = 210,        // a DAA layout the reader does not know
  MSG_ENCRYPTED = 211,          // a protection method the reader does not know
  MSG_PASSWORD_REQUIRED = 212,  // a protected image and no password given
  MSG_WRONG_PASSWORD = 213,
  MSG_ISZ_ENCRYPTED = 214,          // an ISZ image whose chunks are encrypted
  MSG_CHD_PARENT = 215,             // a CHD that holds only its differences from a parent CHD
  MSG_CHD_HARD_DISK = 216,          // a CHD of a hard disk, not of a CD or DVD
  MSG_CHD_GD_ROM = 217,             // a CHD of a GD-ROM, whose layout is not an ISO's
  MSG_LZMA_ERROR = 218,             // an LZMA chunk that does not decode to its size
  MSG_OK_CANCEL = 219,              // the buttons of the password requester
  MSG_CHECKSUM_MISMATCH = 220,      // data that decoded but does not match the image's check value
  MSG_OUTPUT_NOT_FILE = 221,        // an output name held by a folder, a FIFO, a device or a socket
  MSG_DAMAGED_BLOCK = 222,          // a block of compressed data that does not decode to its size
  MSG_LOOKS_LIKE_CD_AUDIO = 223,    // why a file without sync holds no data track: its size fits CD audio
  MSG_NO_VOLUME_DESCRIPTOR = 224,   // why such a file holds none otherwise
  MSG_BAD_BLOCK_TABLE = 228,        // a DMG block table ("blkx" resource) that is not a valid "mish" table
  MSG_TABLES_UNCOVERED = 229,       // DMG block tables that leave a gap, overlap, or fall short of the image
  MSG_DECLARES_TOO_LARGE = 230,     // headers or tables that declare an ISO past kMaxIsoOutput
  MSG_DECODES_TOO_LARGE = 231,      // data that decodes past kMaxIsoOutput, its size declared nowhere
  MSG_IN_CHUNK = 232,               // the word before the number of the chunk a failure lies in
  MSG_GBI_VARIANT = 233,            // a GBI image of a kind no real image shows
  MSG_GBI_VOLUME_MISSING = 234,     // a GBI volume under neither of its two names
  MSG_FAILED_IMAGE = 239,           // the requester's line naming the image a failure is in (%s: its name)
  MSG_PARTIAL_KEPT_AS = 240,        // where a partial output the user kept went (%s: its name)
  MSG_EMPTY_DATA_TRACK = 245,       // a data track of no sectors: its file ends where it starts
  MSG_WROTE = 270,                  // the desktop status line after a job: the output, its size, the time
  MSG_WROTE_TWO = 271,              // the same for the ISO and the compressed image after it
  MSG_NOTHING_WRITTEN = 272,        // the same for an ISO input with nothing to write (%s: its name)
  MSG_STOPPED = 273,                // the same after the user stopped the job
  MSG_REPLACE = 274,                // Go's question before it replaces an existing output (%s: its name)
  MSG_DISC_IMAGES = 275,            // the file requester's filter of every format the program reads
  MSG_ALL_FILES = 276,              // the file requester's filter of every file
  MSG_CHOOSER_FILENAME = 277,       // the toolkit's own file requester: its name field
  MSG_CHOOSER_SHOW = 278,           // its filter chooser
  MSG_CHOOSER_PREVIEW = 279,        // its preview switch
  MSG_CHOOSER_FAVORITES = 280,      // its favourites menu
  MSG_CHOOSER_CUSTOM_FILTER = 281,  // its filter typed by the user
  MSG_CHOOSER_CANCEL = 282,         // its cancel button
  MSG_CHOOSER_HIDDEN = 283,         // its switch for hidden files
  MSG_CHOOSER_FILE_SYSTEMS = 284,   // its list of the mounted file systems
  MSG_MOUNT = 309,                  // the desktop program's Mount button
  MSG_MOUNTED_AS = 310,             // where a mounted image's ISO is shown (%s: the file's full name)
  MSG_MOUNT_FAILED = 311,           // a mount that failed without saying why
};

// The built-in texts as one read-only block of entries laid end to end:
// id (signed 32-bit big-endian), length (unsigned 16-bit big-endian: text,
// its NUL, and one fill byte when that sum is odd), then the text.
std::span<const uint8_t> BuiltinMessageBlock();

// A translation source: returns the translated text for id, or null to keep
// the built-in one. The desktop program installs its catalog here.
using CatalogLookup = const char* (*)(int32_t id, const char* builtin);
void SetCatalogLookup(CatalogLookup lookup);

// The text for a message id, translated when a catalog is installed. An id
// not in the block gives an empty text.
const char* GetString(int32_t id);
// The built-in text alone, never translated.
const char* GetBuiltinString(int32_t id);
