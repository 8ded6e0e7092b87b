// The archive family's reasons (DAA, GBI, UIF, ISZ): every refusal of its
// readers names one of these rules, with the place filled in, beside the
// result code and message the job has always given. One list, so that a
// conversion and a description say the same fault the same way.
#pragma once

#include <cstdint>

#include "core/job.h"

enum class ArchiveFault : uint8_t {
  // Any reader: a file too short for a structure, or a structure outside it.
  EndsInside,  // "the file ends at byte %llu, inside %s"
  // DAA and GBI.
  NotDaa,             // the first bytes are no DAA or GBI signature
  DaaVersion,         // "version 0x%X at byte 20 ..."
  DaaLayout,          // field 28 not 1
  DaaOffsets,         // the data offset before the table offset
  DaaChunkSize,       // a chunk size past 16 MiB
  DaaDescriptor,      // a descriptor shorter than its head
  DaaProtection,      // a protection descriptor too short for its fields
  DaaDescriptorArea,  // descriptors running past what is read of them
  DaaDataPastFile,    // the table's chunks take more than the file holds
  DaaRatio,           // full chunks from too few compressed bytes
  DaaIsoSize,         // the ISO size ending outside the last chunk
  DaaStructure,       // "the header at byte 0: ..." a parser's refusal of a structure
  DaaChunkEntry,      // "chunk %u of %u: ..." a table entry that does not fit
  DaaVolumeHeader,    // a following volume that does not start with "DAA VOL"
  DaaChunk,           // "chunk %u of %u at byte %llu does not inflate (...)"
  DaaChunkCrc,        // "chunk %u: CRC-32 ... does not match"
  // UIF.
  UifTrailer,      // no "bbis" trailer
  UifTableHeader,  // no "blhr" table header
  UifTableSize,    // a table count no packed table of that size could give
  UifTable,        // the packed table does not inflate to its entries
  UifBlock,        // "block %u of %u: ..." an entry refused
  UifBlockStream,  // "block %u of %u at byte %llu %s"
  // ISZ.
  IszHeader,         // no "IsZ!" header of version 1
  IszSegmentFile,    // a segment file (not the first) opened as the image
  IszGeometry,       // sector size, chunk size and count that do not agree
  IszChunkTable,     // the chunk table outside the file
  IszChunkEntry,     // "chunk %u of %u: ..." an entry that does not fit its chunk
  IszSegmentTable,   // segment entries that do not take the chunks in turn
  IszSegmentHeader,  // a segment file without the set's header
  IszStoredRange,    // chunks reaching past their segment file
  IszOverlap,        // tables and chunk data sharing bytes
  IszChunk,          // "chunk %u of %u at byte %llu does not inflate (...)"
  IszCrc,            // "the CRC-32 of ... does not match"
  IszEncrypted,      // chunks encrypted with a method no one has published
};

// Records the reason fault gives, its text filled in from the arguments
// (each row's comment in archive_reasons.cpp names them), for file (null:
// the job's input) at offset (-1: none), and returns code.
int32_t RefuseArchive(int32_t code, ArchiveFault fault, const char* file, int64_t offset, ...);

// The same reason said into reason, not the job's (for a view's read,
// which leaves JobState alone): file null leaves reason.file empty.
int32_t SayArchive(JobReason& reason, int32_t code, ArchiveFault fault, const char* file, int64_t offset, ...);

// A short read said as what it is: the system's error when there was one
// (FileFailure), else the file ending at byte end inside what; the code is
// FileError()'s either way.
int32_t ShortRead(const char* file, int64_t end, const char* what);
