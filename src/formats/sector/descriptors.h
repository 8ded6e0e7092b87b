// Track descriptors beside a CD image: a cue sheet, a cdrdao TOC, a CloneCD
// control file or Alcohol's MDS. Each reader turns one into a TrackList whose
// data files are named relative to the descriptor's folder. They are read as
// hostile input: bounded text, bounded counts, names that stay in the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/results.h"
#include "core/shell.h"
#include "formats/sector/tracks.h"
#include "platform/paths.h"

struct FileHandle;

// A text descriptor is a few kilobytes; these bounds keep a hostile one from
// costing more than a moment and a little memory.
constexpr int64_t kMaxDescriptorBytes = 1 << 20;
constexpr size_t kMaxDescriptorLine = 4096;
constexpr size_t kMaxDescriptorLines = 20000;

// Why a descriptor is refused, one rule each: the family's reasons, whose
// texts (in descriptors.cpp) the user reads after the place the fault is
// at. A "{}" in a text stands for the word the refusal gives: the keyword,
// number or name the line has.
enum class DescriptorFault : uint8_t {
  // Reading any descriptor.
  TooLarge,
  EndsEarly,
  LineTooLong,
  TooManyLines,
  NulByte,
  QuoteOpen,
  NameLeavesFolder,
  // Cue sheets.
  CueFileWords,
  CueTooManyFiles,
  CueFileType,
  CueTrackBeforeFile,
  CueTrackWords,
  TooManyTracks,
  TrackNumber,
  TrackOrder,
  TrackMode,
  CueDataInAudioFile,
  BeforeTrack,
  CueIndexWords,
  CueIndexInLaterFile,
  CueIndexNumber,
  BadTime,
  CueIndex0Order,
  CueIndex1Order,
  CueIndexMarkOrder,
  CueGapWords,
  CueSession,
  NoTrack,
  CueNoIndex1,
  TrackBeforePrevious,
  PastFileEnd,
  NotWholeSectors,
  // cdrdao TOC files.
  TocBracesTooDeep,
  TocBraceStray,
  TocBraceOpen,
  TocTrackWords,
  TocSubchannel,
  TocSilenceWords,
  TocPregapOrder,
  TocSilenceTooLong,
  TocStartWords,
  TocSecondPiece,
  TocPieceWords,
  TocOffset,
  TocStartPastTrack,
  TocNoPiece,
  // CloneCD control files.
  CcdSectionName,
  CcdTooManyEntries,
  CcdTrackSectionTwice,
  NotANumber,
  CcdOutOfRange,
  CcdNoSections,
  CcdScrambled,
  CcdEntryIncomplete,
  CcdPointTwice,
  CcdLeadOutTwice,
  CcdNoLeadOut,
  CcdTrackEndsEarly,
  // Alcohol's MDS.
  MdsSignature,
  MdsVersion,
  MdsSessionCount,
  MdsPastEnd,
  MdsNameUnended,
  MdsNameTooLong,
  MdsNameNotAscii,
  MdsSessionNumber,
  MdsSectorSize,
  Count  // the number of faults; no fault of its own
};

// Where a refusal lies in a descriptor: the line of a text one, the record
// and byte of a binary one, or neither for the descriptor as a whole. The
// data files it names are found beside it (see ResolveDataFile).
struct DescriptorPlace {
  // The descriptor as a whole, or its line.
  explicit DescriptorPlace(const std::string& name, uint32_t lineNumber = 0) : descriptor(name), line(lineNumber) {}
  // A record of a binary descriptor, at its byte.
  DescriptorPlace(const std::string& name, std::string recordName, uint64_t at)
      : descriptor(name), offset(static_cast<int64_t>(at)), record(std::move(recordName)) {}

  const std::string& descriptor;  // the descriptor's name, as the job has it
  uint32_t line = 0;              // counted from 1; 0: no line
  int64_t offset = -1;            // the byte of a binary descriptor's record; -1: none
  std::string record;             // a binary descriptor's record: "track block 2 of session 1"
  bool namesDataFile = true;      // false: its data file is found by the descriptor's stem alone
};

// A reader's answer to a descriptor it cannot place the tracks by (damaged,
// hostile, or a variant this program does not read): 212, an object of the
// wrong type, with the reason: the descriptor, the place ("line 7: ") and
// the rule broken, word standing for the text's "{}". Each bound and check
// is one line that returns it.
int32_t Refused(const DescriptorPlace& at, DescriptorFault fault, std::string_view word = {});
// The text of a fault, its "{}" not filled in.
const char* DescriptorFaultText(DescriptorFault fault);

// The file's lines without their line ends (a UTF-8 byte order mark is
// dropped). 212 when the file is larger than kMaxDescriptorBytes, or a line
// longer than kMaxDescriptorLine, or there are more lines than
// kMaxDescriptorLines.
int32_t ReadDescriptorLines(FileHandle* file, const std::string& descriptorName, std::vector<std::string>& lines);
// The whole file, up to kMaxDescriptorBytes (212 beyond).
int32_t ReadDescriptorBytes(FileHandle* file, const std::string& descriptorName, std::vector<uint8_t>& bytes);

// The words of a line: runs of characters other than blanks, or text in
// double quotes (the quotes dropped). False for a quote left open.
bool SplitWords(std::string_view line, std::vector<std::string>& words);
// A decimal number of at most max; false for anything else.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value);
// "m:s:f" (75 frames a second, at most kMaxMsfMinutes minutes) in frames.
constexpr uint64_t kMaxMsfMinutes = 9999;
bool ParseMsf(std::string_view text, uint64_t& frames);

// Finds a data file the descriptor at.descriptor names (inside, as it
// writes it) at that place, in the descriptor's folder. Descriptors are often renamed
// with their image and go on naming it by its old name: when no file of
// that name is there, the file of the descriptor's own stem stands in, with
// the named file's extension, else with usualExtension (the one its kind's
// images have). The stand-in is recorded in list; it stands in for one name
// only, so a second name not there is not found either (205). A name not
// found, or one that leaves the folder, is refused with the file named as
// the descriptor names it and the place that names it.
int32_t ResolveDataFile(const DescriptorPlace& at, std::string_view inside, const char* usualExtension, TrackList& list,
                        std::string& resolved);

// The size of a data file named at a place of a descriptor; it is opened,
// admitted by the engine and closed again.
int32_t DataFileSize(const DescriptorPlace& at, const std::string& name, int64_t& size);
// The system's failure of a data file named at a place of a descriptor, the
// place given as the context: "(named by disc.cue, line 2)".
int32_t DataFileFailure(const DescriptorPlace& at, const std::string& name);
// The index in list.files of the data file named inside, found by
// ResolveDataFile; a file not listed yet is added, with its size appended
// to sizes.
int32_t DataFileIndex(const DescriptorPlace& at, std::string_view inside, const char* usualExtension, TrackList& list,
                      std::vector<int64_t>& sizes, uint32_t& index);

// The readers. descriptorName is the descriptor's name as the job has it;
// the data files it names are resolved in its folder.
int32_t ReadCue(FileHandle* file, const std::string& descriptorName, TrackList& list);
int32_t ReadToc(FileHandle* file, const std::string& descriptorName, TrackList& list);
int32_t ReadCcd(FileHandle* file, const std::string& descriptorName, TrackList& list);
int32_t ReadMds(FileHandle* file, const std::string& descriptorName, TrackList& list);

// Probes of the descriptor rows: the input is the descriptor, and its data
// track becomes the job's (see SetJobTracks).
int32_t ProbeCue(FileHandle* input);
int32_t ProbeToc(FileHandle* input);
int32_t ProbeCcd(FileHandle* input);
int32_t ProbeMds(FileHandle* input);

// Probes of the image rows that may have a companion descriptor: a .cue,
// .toc, .ccd or .mds (looked for in that order, without regard to case)
// with the image's stem beside it, that names the image among its data
// files, gives the track list. Without one, the layout probe of the
// extension runs as it always did.
int32_t ProbeBinImage(FileHandle* input);
int32_t ProbeImgImage(FileHandle* input);
int32_t ProbeMdfImage(FileHandle* input);
