// The tracks of a CD image, as its descriptor lists them: which file holds
// each track, where its first stored sector lies and how its sectors are
// laid out. A reader of a descriptor fills a TrackList; the engine chooses
// the data track, checks it and copies its user data into the ISO.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/shell.h"

struct FileHandle;

// The bytes of user data a data sector holds, whatever its stored size.
constexpr uint32_t kUserDataSize = 2048;

struct Track {
  uint16_t session = 1;  // 1-based, in disc order
  uint8_t number = 0;    // 1..99
  bool audio = false;    // audio tracks are never copied
  uint32_t file = 0;     // index into TrackList::files
  // Byte offset in that file of the first stored sector of INDEX 01 (a
  // pregap that is not stored is not counted; one that is stored lies
  // before this offset).
  uint64_t offset = 0;
  uint32_t stride = 2352;        // stored bytes per sector: 2048, 2336, 2352, 2368 or 2448
  uint32_t userDataOffset = 16;  // where the 2048 bytes of user data start in a stored sector
  uint64_t count = 0;            // stored sectors from offset on
  int64_t startLba = 0;          // disc address of the sector at offset (INDEX 01)
};

struct TrackList {
  std::vector<Track> tracks;  // in disc order: by session, then by number
  // The data files, by the names they were opened under. An empty name is
  // the job's input itself (an image that carries its own descriptor).
  std::vector<std::string> files;
  // A data file the descriptor names that is not there (as the descriptor
  // writes it), and the file of the descriptor's own stem that stands in
  // for it; both empty when every named file was found.
  std::string standInFor;
  std::string standIn;
  // The descriptor the list was read from when that is not the job's input
  // (the .cue beside the .bin converted); empty: the input. A fault of the
  // list itself names it.
  std::string descriptor;
};

// The first non-audio track: on a disc whose first session is audio, the
// data track of a later one. Null when every track is audio.
const Track* ChooseDataTrack(const TrackList& list);

// Every track of the list checked against its file's size: a stride from the
// table above, user data inside the stride, the sectors inside the file, and
// no two tracks of one file sharing a byte. fileSizes has one entry per
// list.files. 212 when any check fails.
int32_t CheckTrackBounds(const TrackList& list, std::span<const int64_t> fileSizes);

// The checks on the chosen data track, which its descriptor describes and
// which is copied whatever file system it holds. When user-data sector 16
// is no ISO 9660 primary volume descriptor (3DO's Opera, Apple's HFS, CD-i
// and the consoles' own file systems put theirs elsewhere, or a track too
// short to have a sector 16), JobState.noIsoFileSystem says so. A file
// system addressed from the track's start on the disc (a later session of a
// multisession disc: its root directory lies past the track but at or after
// its start address) sets JobState.absoluteAddresses; the track is still
// copied as it is stored. A raw track whose descriptor gives the wrong mode
// (its volume descriptor lies where the other mode's user data starts) has
// its userDataOffset set to where the data shows it. The file error when
// the descriptor's sector cannot be read; 212 for an audio track, and
// with MSG_EMPTY_DATA_TRACK for a track of no sectors. file names data in
// the reason of a refusal (null: the job's input).
int32_t CheckDataTrack(FileHandle* data, Track& track, const char* file = nullptr);

// The job's track list, for the handlers of the rows that read tracks. A
// probe that finds a descriptor hands its list over with SetJobTracks; one
// that does not calls ClearJobTracks, and the sector layout in JobState
// applies as before.
void ClearJobTracks();
// Takes the list, chooses its data track and runs both checks on it, opening
// each named data file to learn its size (the job's input stands for an
// empty name). MSG_NO_DATA_TRACK (with 212) when every track is audio.
// A stand-in the list records goes into JobState for the job's notes.
int32_t SetJobTracks(FileHandle* input, TrackList list);
bool HaveJobTracks();
// The job's track list and its chosen data track; null without one.
const TrackList* JobTrackList();
const Track* JobDataTrack();
// Count and convert handlers for those rows: with a job track list, the
// sector count of its data track, and a copy of its user data (each named
// data file opened again and admitted by the engine); without one,
// CountSectors and CopySectors.
int32_t CountJobTrack(FileHandle* input);
int32_t CopyJobTrack(ShellWindow* window, FileHandle* input, FileHandle* output);
// The describe handler of every sector image's row, run once its probe and
// count have chosen the layout: the facts of the job's track list and its
// data track when a descriptor gave one, else of the sector layout in
// JobState. Reads nothing; facts.files[0] names the image.
int32_t DescribeSectorImage(FileHandle* input, struct ImageFacts& facts);

// Copies the 2048 bytes of user data of each of track.count sectors from
// data, starting at track.offset, to output. file names data in the reason
// of a refusal (null: the job's input).
int32_t CopyTrack(ShellWindow* window, FileHandle* data, const Track& track, FileHandle* output,
                  const char* file = nullptr);
