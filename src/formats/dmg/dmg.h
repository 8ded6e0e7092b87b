// Apple disk images (UDIF, ".dmg").
//
// A UDIF image is a data fork of chunks, then an XML property list whose
// "resource-fork" dictionary holds one base64 "data" element per partition
// ("blkx" resources), then a 512-byte "koly" trailer. Each "blkx" resource is
// a block table ("mish"): a 204-byte header and 40-byte chunk entries that
// say where each run of 512-byte sectors is stored and how it is compressed.
//
// The reader finds the property list, parses it with expat and, as each
// "data" element ends, writes that table's chunks to the output in table
// order. The output is the run of sectors the tables describe, and never
// more than the image the trailer declares. Stop is polled before every
// chunk and after every few MiB of output.
#pragma once

#include <expat.h>

#include <cstdint>

#include "core/shell.h"
#include "platform/exec.h"

struct FileHandle;

// The one record of a conversion, shared with the parser callbacks as user
// data. Value-initialise it: every field starts at zero.
struct DmgContext {
  FileHandle* source;          // second handle on the image; chunk data is read through it
  FileHandle* output;          // the engine's output handle
  uint8_t* readBuffer;         // 32768-byte decoder buffer: compressed input, or stored/zero runs
  uint8_t* writeBuffer;        // readBuffer + 16384: inflated output
  int32_t depth;               // element nesting; the root makes it 1
  int32_t dataDepth;           // depth inside the "data" element being collected
  int16_t inData;              // collecting a "data" element
  int16_t rootEnded;           // the root element's end tag was parsed
  VecPtr<char> text;           // character data of the current "data" element, zero-terminated
  int32_t textLength;          // bytes held in text
  int32_t textCapacity;        // characters text can hold (the block has one more for the terminator)
  int32_t error;               // first failure of a callback or of TakeBlockTable; 0 = none
  VecPtr<uint8_t> adcHistory;  // 64 KiB window for ADC chunks, made on first use
  int64_t sourceSize;          // bytes in the image file
  uint64_t dataClaimed;        // stored bytes of all the chunks so far that read data
  ShellWindow* window;         // polled for Stop while chunks are written
  uint64_t imageSectors;       // the image's size in sectors, as the trailer declares it
  uint64_t written;            // bytes of output so far, at most imageSectors x 512
  uint64_t sincePoll;          // bytes of output since Stop was last polled
  uint64_t textLimit;          // the most characters one "data" element may hold
  uint32_t tableCrc;           // CRC-32 of what the current table has written so far
  uint64_t chunkEnd;           // where the output of the chunk being written must end
  // The "blkx" array of the "resource-fork" dictionary: every "data"
  // element inside it is a block table, and none outside it is.
  int32_t keyDepth;   // depth of the "key" element being read; 0 = none
  int32_t keyLength;  // its characters so far, of which keyText holds up to 7
  char keyText[8];
  int32_t blkxKeyDepth;  // depth of a "blkx" key whose value is the next element; 0 = none
  int32_t blkxDepth;     // depth of the "blkx" array being read; 0 = none
  // The tables together: each starts where the one before it ended, from
  // sector 0, and they end where the image does.
  uint32_t tables;      // block tables taken so far
  uint64_t nextSector;  // where the next table starts: the extent of the tables so far
  bool declared;        // the trailer declares the image's size (imageSectors); otherwise
                        // the image is the extent of its tables, at most the size bound
  bool survey;          // tables are checked and measured, their chunks not written
  uint32_t entry;       // the entry of the table being written (table number `tables`), counted from 0
  // With survey: the kinds of chunk the tables hold, a bit each (DmgKindBit).
  uint32_t kinds;
};

// The bit of a chunk type in DmgContext::kinds; 0 for the entries that
// hold no data of their own (comments, the end).
uint32_t DmgKindBit(uint32_t type);

// The reader's refusals, each one line. FailDmg sets the result (context->
// error), the message when messageId is not 0, and the reason: the rule
// broken and where (see JobReason), offset the byte of the image file or
// -1. Tables are counted from 1 and their chunks (entries) from 0, as the
// reasons say them.
void FailDmg(DmgContext* context, int32_t code, int32_t messageId, int64_t offset, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// The same for the chunk being written, whose place comes first: "chunk 14
// of table 2 reaches past the 2048 sectors the trailer declares".
void FailChunk(DmgContext* context, int32_t code, int32_t messageId, int64_t offset, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The "convert" handler of the "dmg" row: 0, 1 (with errorMessageId 203 to
// 206), 103, 115, 212 (with MSG_CHECKSUM_MISMATCH when a table's data does
// not match its CRC-32), 304 or a file error.
int32_t ConvertDmg(ShellWindow* window, FileHandle* input, FileHandle* output);
// The trailer: its version and the image's size in sectors.
int32_t DescribeDmg(FileHandle* input, struct ImageFacts& facts);
// The "probe" handler: reads the trailer and the property list, and checks
// every block table and their cover of the image, and the image's size,
// before any output exists. Leaves input at position 0.
int32_t ProbeDmg(FileHandle* input);

// expat callbacks; context is the DmgContext.
void PlistStartElement(void* context, const XML_Char* name, const XML_Char** attributes);
void PlistEndElement(void* context, const XML_Char* name);
void PlistCharacterData(void* context, const XML_Char* characters, int length);

// The value of the first attribute called name (without regard to case), or
// fallback. attributes alternate names and values and end with a null name.
const char* FindAttribute(const char* name, const char** attributes, const char* fallback);

// Drops in place the white space (blanks, tabs, line and page breaks) that
// writers put around and inside base64 text; false when text holds any
// other character outside the base64 alphabet and "=".
bool StripBase64(char* text);
// Decodes the groups of four characters of encoded into destination (which
// may be encoded itself) and returns the byte count, less one per trailing
// "="; -1 when the text is not whole groups, or holds "=" anywhere but in
// the last one or two places.
int64_t DecodeBase64(const char* encoded, uint8_t* destination);

// Takes the block table held in the first length bytes of context->text:
// checks it and its place after the tables before it, then (unless the
// context only surveys) writes its chunks. Failures land in context->error
// (and errorMessageId).
void TakeBlockTable(DmgContext* context, uint32_t length);
// Fails the job for a damaged table (the one after the tables taken), with
// messageId and the reason "block table 2: " followed by the rule.
void RefuseBlockTable(DmgContext* context, int32_t messageId, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
