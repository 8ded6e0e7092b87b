#include "formats/archive/archive_reasons.h"

#include <cstdarg>
#include <cstdio>

#include "core/results.h"
#include "platform/dos.h"

namespace {

// The texts, in the order of ArchiveFault, with the arguments each takes.
constexpr const char* kTexts[] = {
    // EndsInside: byte (unsigned long long), what (text)
    "the file ends at byte %llu, inside %s",
    // NotDaa: none
    "the file does not start with the signature \"DAA\" or \"GBI\"",
    // DaaVersion: version (unsigned)
    "version 0x%X at byte 20 is not one this program reads",
    // DaaLayout: field (unsigned)
    "the layout field at byte 28 is %u, where only 1 is known",
    // DaaOffsets: data offset, table offset (unsigned)
    "the chunk data offset %u at byte 24 lies before the chunk table offset %u",
    // DaaChunkSize: chunk size (unsigned)
    "the chunk size %u at byte 36 is larger than 16 MiB",
    // DaaDescriptor: byte (unsigned long long), length (unsigned)
    "the descriptor at byte %llu gives its length as %u, less than its 8-byte head",
    // DaaProtection: byte (unsigned long long), bytes (unsigned long long)
    "the protection descriptor at byte %llu holds %llu bytes, fewer than its 136 bytes of fields",
    // DaaDescriptorArea: byte (unsigned long long)
    "the descriptors run past byte %llu, further than this program reads them",
    // DaaDataPastFile: bytes, bytes left (unsigned long long)
    "the chunk table lists %llu bytes of chunks, but the file holds %llu after the table",
    // DaaRatio: count, chunk size (unsigned), bytes (unsigned long long)
    "the table's %u chunks of %u bytes cannot inflate from %llu compressed bytes",
    // DaaIsoSize: ISO size (unsigned long long), count (unsigned)
    "the ISO size %llu at byte 40 does not end in the last of the %u chunks",
    // DaaStructure: structure (text), byte (unsigned long long), rule (text)
    "%s at byte %llu: %s",
    // DaaChunkEntry: chunk, count (unsigned), what (text)
    "chunk %u of %u in the table %s",
    // DaaVolumeHeader: volume (int), image (text)
    "volume %d of %s does not start with \"DAA VOL\"",
    // DaaChunk: chunk, count (unsigned), byte (unsigned long long), what (text); the
    // reason's file is the volume the chunk starts in
    "chunk %u of %u at byte %llu %s",
    // DaaChunkCrc: chunk, computed, stored (unsigned), byte (unsigned long long)
    "chunk %u: CRC-32 %08X of its bytes does not match %08X in its trailer (the chunk starts at byte %llu)",
    // UifTrailer: byte (unsigned long long)
    "no \"bbis\" trailer at byte %llu, 64 bytes before the end",
    // UifTableHeader: byte (unsigned long long)
    "no \"blhr\" block table header at byte %llu, where the trailer points",
    // UifTableSize: count (unsigned), packed (unsigned)
    "the block table's %u entries cannot come from %u packed bytes in this file",
    // UifTable: what (text)
    "the packed block table %s",
    // UifBlock: block, count (unsigned), what (text)
    "block %u of %u: %s",
    // UifBlockStream: block, count (unsigned), byte (unsigned long long), what (text)
    "block %u of %u at byte %llu %s",
    // IszHeader: none
    "no \"IsZ!\" header of version 1 at byte 0",
    // IszSegmentFile: segment (unsigned)
    "this is segment %u of a set, which is read from its first file",
    // IszGeometry: what (text)
    "the header's %s",
    // IszChunkTable: byte (unsigned long long), bytes (unsigned long long)
    "the chunk table at byte %llu (%llu bytes) lies outside the file",
    // IszChunkEntry: chunk, count (unsigned), kind, length, plain (unsigned)
    "chunk %u of %u: a table entry of kind %u and length %u does not fit a chunk of %u bytes",
    // IszSegmentTable: entry (unsigned), what (text)
    "segment table entry %u %s",
    // IszSegmentHeader: segment (unsigned), image (text)
    "segment %u of %s does not start with the set's \"IsZ!\" header",
    // IszStoredRange: segment (unsigned), image (text)
    "the chunks of segment %u of %s reach past its end",
    // IszOverlap: none
    "the tables and the chunk data share bytes",
    // IszChunk: chunk, count (unsigned), byte (unsigned long long), what (text); the
    // reason's file is the segment the chunk starts in
    "chunk %u of %u at byte %llu %s",
    // IszCrc: what (text), stored, computed (unsigned)
    "the CRC-32 of %s does not match: %08X in the header, %08X computed",
    // IszEncrypted: method (unsigned)
    "the chunks are encrypted (method %u at byte 16)",
};
static_assert(sizeof kTexts / sizeof kTexts[0] == static_cast<size_t>(ArchiveFault::IszEncrypted) + 1,
              "one text for every ArchiveFault");

}  // namespace

int32_t RefuseArchive(int32_t code, ArchiveFault fault, const char* file, int64_t offset, ...) {
  va_list args;
  va_start(args, offset);
  code = RefuseV(code, file, offset, kTexts[static_cast<size_t>(fault)], args);
  va_end(args);
  return code;
}

int32_t SayArchive(JobReason& reason, int32_t code, ArchiveFault fault, const char* file, int64_t offset, ...) {
  va_list args;
  va_start(args, offset);
  code = SayReasonV(reason, code, file, offset, kTexts[static_cast<size_t>(fault)], args);
  va_end(args);
  return code;
}

int32_t ShortRead(const char* file, int64_t end, const char* what) {
  const int32_t code = FileError();
  if (IoErr() != 0) return FileFailure(file, "reading %s", what);
  return RefuseArchive(code, ArchiveFault::EndsInside, file, end, static_cast<unsigned long long>(end), what);
}
