// The conversion job's record: one program-wide record of the job in
// progress, which the engine fills and the format handlers read and set.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "core/results.h"

struct FileHandle;

// The decoded blocks an image's view keeps by default: 64 MiB.
constexpr uint64_t kDefaultViewCache = uint64_t{64} << 20;

// What a front end asks of the jobs it starts; set before ConvertImage and
// kept across jobs. The defaults are the plain conversion beside the input.
struct JobOptions {
  std::string outputName;       // the ISO's name (the CSO's with "cso" for its extension); empty: beside the input
  std::string outputFolder;     // the folder the outputs go to, named as beside the input; empty: the input's
  std::string format;           // the extension to read every input as, whatever its name; empty: the name's
  bool replaceExisting = true;  // false: an output whose name is taken fails with 203, and nothing is replaced
  bool checkOnly = false;       // decode and check the whole image, write nothing, skip the CSO pass
  uint32_t threads = 0;         // threads of the block formats: 0 one per core, 1 all work on the job's own
  std::string compressedFormat = "cso";  // the second pass's format and extension: "cso", or "zso" (LZ4 blocks)
  bool smallestBlocks = false;           // CSO levels 10..12: each block the smaller of libdeflate's and zlib level 9's
  std::string password;  // UTF-8, for a protected image; overwritten once checked, never logged or shown
  // The decoded blocks a view (OpenImageView) keeps, in bytes: `mount --cache`.
  uint64_t viewCache = kDefaultViewCache;
  // The ISO goes to standard output, in order, with no temporary file and
  // no rename; a compressed pass is refused (its index is written last).
  bool toStandardOutput = false;
};

// The largest ISO a sector image (or a DMG, whose sectors are counted the
// same way) may give: the bound on every ISO.
constexpr uint64_t kMaxSectorImageOutput = kMaxIsoOutput;

// Why a job failed, said the way the user can act on it. Beside the result
// code and errorMessageId (which stay what the front ends and scripts know),
// a reader that refuses its data records what was wrong, the file at fault
// and where, in one line:
//
//   return Refuse(ERROR_OBJECT_WRONG_TYPE, name, offset, "block %u of %u does not inflate (%s)", i, n, why);
//
// - file: the file the fault is in, as the user named or will find it: the
//   volume, part, track file, descriptor or output, not only the input
//   (null: the job's input).
// - offset: the byte in that file where the fault lies, -1 when there is
//   none. It is for machines (--json); the sentence says the place in the
//   reader's own terms: block, chunk, table, track or line numbers, and the
//   byte too where that helps ("chunk 4 at byte 123,456 does not inflate").
// - text: the rule broken, a short sentence in lower case without a full
//   stop: "line 7: INDEX 01 before TRACK".
//
// An operating-system failure of a file (it is missing, may not be written,
// the disk is full) is said with the system's own words by FileFailure,
// which names the file and may add a context: "No such file or directory
// (volume 2 of movie.daa)". The first reason recorded in a job wins, so a
// low-level fault is not painted over by the caller's more general one;
// ConvertImage and DescribeImage clear it when a job starts. So a reader
// that meets a failure it then tolerates (the volume after the last is not
// there) saves and restores JobState.reason around it, as the DAA reader's
// ListVolumes does. Refuse may be called from a worker thread.
//
// A family keeps its refusals in one list (as the CHD reader's ChdRefusal
// does) and says each with one Refuse; the older partial reasons still
// show: reasonMessageId in parentheses after the message, errorChunk as
// "(chunk N)". The front ends print "FILE: MESSAGE: REASON" (the message
// only when errorMessageId names one), or the AmigaDOS fault text alone
// when no reason was recorded; --json gives each part on its own.
struct JobReason {
  char text[256] = {};  // empty: no reason recorded
  std::string file;
  int64_t offset = -1;
  bool Set() const { return text[0] != '\0'; }
};

struct JobStateRecord {
  JobOptions options;

  const char* inputName = nullptr;  // borrowed from ConvertImage's caller

  // SectorLayout: where the first sector starts and where each sector's
  // payload sits. Stride = headerSkip + sectorSize + trailerSkip.
  uint32_t startOffset = 0;
  uint32_t headerSkip = 0;
  uint32_t sectorSize = 2048;
  uint32_t trailerSkip = 0;

  uint64_t sectorCount = 0;  // set by CountSectors, kept across jobs
  int32_t errorMessageId = 0;
  // The chunk of the image a failure lies in, when the reader names one
  // (DAA and GBI chunks, counted from 0); -1 otherwise. Shown after the
  // message.
  int64_t errorChunk = -1;
  // Where a partial output the user chose to keep now lies: its final name,
  // or a name beside it when a file already had that one. Empty otherwise.
  std::string partialKeptAs;
  // The size of the ISO the job wrote, or checked without writing it; for
  // a job that failed writing to standard output, the bytes sent there.
  int64_t isoSize = 0;
  // The new ISO took its final name: it is complete and has replaced any
  // file of that name, even when the CSO pass after it failed or stopped.
  bool isoWritten = false;
  // For an image refused as unsupported: the extension of the format its
  // bytes look like, or null.
  const char* looksLike = nullptr;
  // The data track the job copied holds a file system addressed from the
  // track's start on the disc (a later session of a multisession disc), so
  // the ISO is written as stored but may not mount.
  bool absoluteAddresses = false;
  // The data track the job copied, as its descriptor describes it, holds no
  // ISO 9660 volume descriptor at its sector 16: another file system (3DO's
  // Opera, Apple's HFS, CD-i, a console's own), copied as it is stored.
  bool noIsoFileSystem = false;
  // A data file the image's descriptor names that was not there (as the
  // descriptor writes it), and the file that stood in for it; both empty
  // when the descriptor's names were all found.
  std::string standInFor;
  std::string standIn;
  // Beside errorMessageId, a message that says why the data was refused;
  // 0 when there is none to say.
  int32_t reasonMessageId = 0;
  JobReason reason;
};

extern JobStateRecord JobState;

// Returns code, and records the reason of the refusal when the job has none
// yet (see JobReason). file may be null for the job's input.
int32_t Refuse(int32_t code, const char* file, int64_t offset, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Refuse for a family's helper over its list of reasons: the list's format
// (translated as Refuse's is) with the helper's own arguments.
int32_t RefuseV(int32_t code, const char* file, int64_t offset, const char* format, va_list args);
// Says a reason into reason, not the job's, in the words Refuse would
// record (translated the same way), and returns code: for a view's read,
// which must leave JobState alone. file null leaves reason.file empty.
int32_t SayReason(JobReason& reason, int32_t code, const char* file, int64_t offset, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int32_t SayReasonV(JobReason& reason, int32_t code, const char* file, int64_t offset, const char* format, va_list args);
// Returns FileError() for a file operation on file that failed, and records
// the system's text of that error as the reason, followed by the context in
// parentheses when format is given: FileFailure(name, "volume %d of %s", n, image).
int32_t FileFailure(const char* file, const char* format = nullptr, ...) __attribute__((format(printf, 2, 3)));
// Forgets the reason; every job starts without one.
void ClearReason();
// A translation source for the reasons' fixed phrases: given the English
// format of a reason (or of a piece a reason is assembled from), returns
// its translation, or null to keep the English. Refuse and FileFailure's
// context go through it before their numbers and names are filled in, so
// a translation may reorder them with argument numbers (%1$s). Nothing
// installed (the command line, the tests) means English. The desktop
// program installs its catalog here, and only while no job runs.
using ReasonLookup = const char* (*)(const char* format);
void SetReasonLookup(ReasonLookup lookup);
// The translation of format through the installed lookup, or format itself.
const char* ReasonText(const char* format);

// The bound on every ISO (kMaxIsoOutput), checked where an image makes its
// size known before any output exists: 0 when bytes is within it (or -1,
// unknown), else ERROR_OBJECT_TOO_LARGE with MSG_DECLARES_TOO_LARGE.
int32_t CheckIsoSize(int64_t bytes);

void ResetSectorLayout();

// Every file a handler reads besides the job's input (a DAA volume, a GI
// part, a track's data file) is shown to the engine right after it is
// opened: ERROR_OBJECT_IN_USE when that file is one of the job's outputs
// under its final name (through a link or otherwise), so the job never
// replaces a file it reads. 0 when the file may be read. Defined by the
// engine (engine/job.cpp), which names the job's outputs. With name given,
// a refusal also records the reason, naming that file.
int32_t AdmitInputFile(FileHandle* file, const char* name = nullptr);
