// Track descriptors beside a CD image: a cue sheet, a cdrdao TOC, a CloneCD
// control file or Alcohol's MDS. Each reader turns one into a TrackList whose
// data files are named relative to the descriptor's folder. They are read as
// hostile input: bounded text, bounded counts, names that stay in the folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// A reader's answer to a descriptor it cannot place the tracks by (damaged,
// hostile, or a variant this program does not read): 212, an object of the
// wrong type. Each bound and check is one line that returns it.
inline int32_t Refused() { return ERROR_OBJECT_WRONG_TYPE; }

// The file's lines without their line ends (a UTF-8 byte order mark is
// dropped). 212 when the file is larger than kMaxDescriptorBytes, or a line
// longer than kMaxDescriptorLine, or there are more lines than
// kMaxDescriptorLines.
int32_t ReadDescriptorLines(FileHandle* file, std::vector<std::string>& lines);
// The whole file, up to kMaxDescriptorBytes (212 beyond).
int32_t ReadDescriptorBytes(FileHandle* file, std::vector<uint8_t>& bytes);

// The words of a line: runs of characters other than blanks, or text in
// double quotes (the quotes dropped). False for a quote left open.
bool SplitWords(std::string_view line, std::vector<std::string>& words);
// A decimal number of at most max; false for anything else.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value);
// "m:s:f" (75 frames a second, at most kMaxMsfMinutes minutes) in frames.
constexpr uint64_t kMaxMsfMinutes = 9999;
bool ParseMsf(std::string_view text, uint64_t& frames);

// Finds a data file the descriptor called descriptorName names (inside, as
// it writes it), in the descriptor's folder. Descriptors are often renamed
// with their image and go on naming it by its old name: when no file of
// that name is there, the file of the descriptor's own stem stands in, with
// the named file's extension, else with usualExtension (the one its kind's
// images have). The stand-in is recorded in list; it stands in for one name
// only, so a second name not there is not found either (205).
int32_t ResolveDataFile(const std::string& descriptorName, std::string_view inside, const char* usualExtension,
                        TrackList& list, std::string& resolved);

// The size of a data file a descriptor names; it is opened, admitted by the
// engine and closed again.
int32_t DataFileSize(const std::string& name, int64_t& size);
// The index in list.files of the data file named inside, found by
// ResolveDataFile; a file not listed yet is added, with its size appended
// to sizes.
int32_t DataFileIndex(const std::string& descriptorName, std::string_view inside, const char* usualExtension,
                      TrackList& list, std::vector<int64_t>& sizes, uint32_t& index);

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
