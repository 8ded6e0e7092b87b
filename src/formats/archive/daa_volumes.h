// The volumes of a DAA image. A large image may be split over several files:
// the first is the one the user chose, the others lie beside it under names
// made from the first one's. The set hands out the image's bytes as one
// stream, moving on to the next volume by itself when the current one ends.
// Only one volume is open at a time, and volumes are read strictly in order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/exec.h"

struct FileHandle;

// Where a volume's share of the image's bytes lies: the image's bytes are
// counted as one stream from the first file's byte 0 on, and each following
// volume adds its bytes from its data start.
struct DaaVolumeStart {
  uint64_t begin;      // the stream's byte at the volume's data start
  uint64_t dataStart;  // and where that lies in the volume
  std::string name;
};

// A byte of the image's stream, as the user finds it: the file and the byte.
struct DaaPlace {
  const char* file;
  uint64_t byte;
};

struct DaaVolumeSetRecord {
  // The volume being read: first a second handle on the first file, later
  // the latest volume opened.
  FileHandle* current = nullptr;
  // 0: one file as far as is known. 1, 2, 3: split, and once the names are
  // set up, the naming style; before that 1 only marks the image as split.
  int32_t style = 0;
  // The first file's name up to its numbering suffix, with 16 bytes of room
  // after it for a volume's suffix.
  VecPtr<char> nameBuffer;
  char* suffixPosition = nullptr;  // null until the names are set up
  const char* suffixFormat = nullptr;
  int32_t nextNumber = 0;  // goes into the suffix of the next volume to open
  // Volumes opened after the first file; 0 while current is the first file.
  int32_t volumesOpened = 0;
  // The bits of a volume header's data offset that are the offset: all of
  // them in version 0x100, the low 24 in 0x110, whose high byte holds flags.
  uint32_t dataStartMask = 0xFFFFFFFF;
  // A GBI image: its volumes are named after ".gbi" and continue as ".g00"
  // (or, as some readers expect, ".d00"), and their headers may say
  // "GBI VOL". Set by the reader before the names are set up.
  bool gbi = false;
  // Style 3 of a GBI image: the ".dNN" name is tried when ".gNN" is not
  // there.
  const char* fallbackFormat = nullptr;
  // Every volume opened, the first file first: where a failure's byte lies.
  std::vector<DaaVolumeStart> starts;
  // The stream's bytes up to the end of the volume just left.
  uint64_t streamEnd = 0;
  // When only its size marks the image as split (no split descriptor), the
  // first file's size and the one its header declares: a file cut short
  // looks the same, and a missing volume 2 then says so.
  int64_t firstSize = -1;
  int64_t declaredSize = -1;
  // The first file's name as the user gave it: what a volume's reason
  // names the set by.
  std::string image;
  // Keep every volume open once it is left, in kept (the first file
  // first), rather than closing it: a random-access view reads all of them.
  bool keepVolumes = false;
  std::vector<FileHandle*> kept;
};

// The conversion's set: one conversion uses it at a time. A view keeps a
// set of its own, and every operation below takes the set it works on; the
// forms without one work on this set, with the job's input name.
extern DaaVolumeSetRecord DaaVolumeSet;

// Starts a set whose current volume is a new handle on the file input is
// open on, at its start; image is the first file's name. input itself is
// neither read nor moved. Returns 0, or the file error.
int32_t OpenVolumeSet(DaaVolumeSetRecord& set, FileHandle* input, const char* image);
int32_t OpenVolumeSet(FileHandle* input);

// Chooses the naming style from the first file's name: "...001.daa" numbers
// on with three digits, "...01.daa" with two, anything else continues as
// ".d00", ".d01"... (for GBI: "...001.gbi", "...01.gbi", else ".g00" and
// then ".d00"...). Returns 0, or 103 without memory.
int32_t SetUpVolumeNames(DaaVolumeSetRecord& set, const char* inputName);
int32_t SetUpVolumeNames(const char* inputName);

// Reads exactly buffer.size() bytes, crossing into following volumes as
// needed. Returns 0, or an error number.
int32_t ReadSpan(DaaVolumeSetRecord& set, std::span<uint8_t> buffer);
int32_t ReadSpan(std::span<uint8_t> buffer);

// Moves count bytes forward in the image, crossing volume ends as ReadSpan
// does. Returns 0, or an error number.
int32_t SkipSpan(DaaVolumeSetRecord& set, uint64_t count);
int32_t SkipSpan(uint64_t count);

// Opens the volume that nextNumber names and moves to its data. Returns 0,
// or an error number: the open's own error when the volume is there but
// cannot be opened, 202 when it is a file the job writes.
int32_t OpenNextVolume(DaaVolumeSetRecord& set);
int32_t OpenNextVolume();

// Leaves the current volume, noting where its bytes end in the image's
// stream, and opens the next one (OpenNextVolume).
int32_t MoveToNextVolume(DaaVolumeSetRecord& set);

// The byte of the image's stream where the current volume's bytes end.
int64_t CurrentVolumeEnd(const DaaVolumeSetRecord& set);

// Where suffix begins in name when name ends with it, compared without
// regard to case; null otherwise.
const char* FindSuffix(const char* name, const char* suffix);

// Where byte at of the image's stream lies, in the volumes opened so far.
DaaPlace PlaceInVolumes(const DaaVolumeSetRecord& set, uint64_t at);
DaaPlace PlaceInVolumes(uint64_t at);

// The number the user counts the current volume by: 1 for the first file.
int32_t CurrentVolumeNumber();

// Frees the names and closes the current volume and those kept; safe on a
// set never opened.
void CloseVolumeSet(DaaVolumeSetRecord& set);
void CloseVolumeSet();
