// Why a sector image is refused: the one list of the family's reasons (the
// probes, the sector count, the track checks and copy, the Nero and
// DiscJuggler readers), each with the result code it goes with and the
// sentence the user is shown. A refusal is one line,
//
//   return RefuseSector(SectorRefusal::NoWholeSector, nullptr, start, stride, start);
//
// which records the reason in JobState (see JobReason) and returns the code.
// Every number a sentence takes is passed as unsigned long long, every name
// as const char*, in the order the sentence names them.
#pragma once

#include <cstdint>

// X(name, code, sentence)
#define VELLUMIX_SECTOR_REFUSALS(X)                                                                                    \
  /* The probes and the sector count, in the job's input. */                                                           \
  X(ShortHeader, ERROR_OBJECT_WRONG_TYPE, "the file ends at byte %llu, inside %s")                                     \
  X(UnknownMode, ERROR_OBJECT_WRONG_TYPE, "sector 0 has mode byte %llu, neither Mode 1 nor Mode 2")                    \
  X(NoSecondSector, ERROR_OBJECT_WRONG_TYPE, "sector 1 starts with neither sync nor data subchannel")                  \
  X(NoAudioPattern, ERROR_OBJECT_WRONG_TYPE, "no sync at sector 0, and no audio subchannel after it")                  \
  X(NoPdiSignature, ERROR_OBJECT_WRONG_TYPE, "no ISO 9660 volume descriptor at sector 16, and no PDI signature")       \
  X(ScrambledPdi, ERROR_OBJECT_WRONG_TYPE, "the sectors are stored scrambled, as read from the disc")                  \
  X(NoWholeSector, ERROR_OBJECT_WRONG_TYPE, "no whole sector of %llu bytes after byte %llu")                           \
  X(TooManySectors, ERROR_OBJECT_TOO_LARGE, "%llu sectors of %llu bytes come to more than an ISO may hold")            \
  X(NoVolume, ERROR_OBJECT_WRONG_TYPE, "%s")                                                                           \
  X(EndsInSector, ERROR_OBJECT_WRONG_TYPE, "the file ends at byte %llu, inside sector %llu of %llu")                   \
  /* The track checks and copy: the sector size, user data and length in  */                                           \
  /* the descriptor, the rest in the track's data file.                    */                                          \
  X(TrackFileMissing, ERROR_OBJECT_WRONG_TYPE, "track %llu names data file %llu of %llu")                              \
  X(TrackStride, ERROR_OBJECT_WRONG_TYPE, "track %llu: %llu bytes a sector is no CD sector size")                      \
  X(TrackUserData, ERROR_OBJECT_WRONG_TYPE, "track %llu: user data at byte %llu reaches past its %llu-byte sectors")   \
  X(TrackTooLong, ERROR_OBJECT_WRONG_TYPE, "track %llu: %llu sectors cannot be counted in bytes")                      \
  X(TrackPastFile, ERROR_OBJECT_WRONG_TYPE,                                                                            \
    "track %llu: %llu sectors from byte %llu reach past the file's %llu bytes")                                        \
  X(TracksOverlap, ERROR_OBJECT_WRONG_TYPE, "tracks %llu and %llu share bytes of the file from byte %llu")             \
  X(AllAudio, ERROR_OBJECT_WRONG_TYPE, "every one of the %llu tracks is audio")                                        \
  X(AudioTrack, ERROR_OBJECT_WRONG_TYPE, "track %llu is audio, which is never copied")                                 \
  X(EmptyTrack, ERROR_OBJECT_WRONG_TYPE, "track %llu: its data ends where it starts")                                  \
  X(ShortDescriptor, ERROR_OBJECT_WRONG_TYPE, "track %llu: the file ends at byte %llu, inside sector 16")              \
  X(TrackTooLarge, ERROR_OBJECT_TOO_LARGE, "track %llu: %llu sectors come to more than an ISO may hold")               \
  /* Nero images: the chunk chain before the footer. */                                                                \
  X(NrgChainStart, ERROR_OBJECT_WRONG_TYPE, "the footer puts the chunk chain at byte %llu, no chunk before it")        \
  X(NrgNoEnd, ERROR_OBJECT_WRONG_TYPE, "chunk %llu at byte %llu: the chain reaches the footer without END!")           \
  X(NrgChunkPastEnd, ERROR_OBJECT_WRONG_TYPE, "chunk %llu (%s) at byte %llu: its %llu bytes reach past the footer")    \
  X(NrgTableTooLarge, ERROR_OBJECT_WRONG_TYPE, "chunk %llu (%s): %llu bytes, more than the %llu a table needs")        \
  X(NrgTooManyChunks, ERROR_OBJECT_WRONG_TYPE, "more than %llu chunks in the chain")                                   \
  X(NrgShortTable, ERROR_OBJECT_WRONG_TYPE, "chunk %llu (%s): %llu bytes hold no whole table")                         \
  X(NrgMode, ERROR_OBJECT_WRONG_TYPE, "chunk %llu, track %llu: mode code 0x%02llx is none a Nero image uses")          \
  X(NrgSectorSize, ERROR_OBJECT_WRONG_TYPE, "chunk %llu, track %llu: %llu-byte sectors for mode code 0x%02llx")        \
  X(NrgIndexOrder, ERROR_OBJECT_WRONG_TYPE,                                                                            \
    "chunk %llu, track %llu: INDEX 00 at byte %llu, INDEX 01 at %llu and the end at %llu are out of order")            \
  X(NrgTrackPastChain, ERROR_OBJECT_WRONG_TYPE,                                                                        \
    "chunk %llu, track %llu: %llu bytes from byte %llu reach past the chunk chain at byte %llu")                       \
  X(NrgPartSector, ERROR_OBJECT_WRONG_TYPE,                                                                            \
    "chunk %llu, track %llu: %llu bytes are no whole number of %llu-byte sectors")                                     \
  X(NrgTooManyTracks, ERROR_OBJECT_WRONG_TYPE, "chunk %llu: more than the %llu tracks a disc holds")                   \
  X(NrgTooManySessions, ERROR_OBJECT_WRONG_TYPE, "chunk %llu: more sessions than can be counted")                      \
  X(NrgNoTracks, ERROR_OBJECT_WRONG_TYPE, "the chunk chain lists no track")                                            \
  X(NrgFooterLost, ERROR_OBJECT_WRONG_TYPE,                                                                            \
    "a chunk chain ends at byte %llu, but no footer follows it at the file's end: the file is damaged")                \
  /* DiscJuggler images: the descriptor before the trailer. */                                                         \
  X(CdiDescriptorAt, ERROR_OBJECT_WRONG_TYPE, "the trailer puts the descriptor at byte %llu, not before the trailer")  \
  X(CdiDistance, ERROR_OBJECT_WRONG_TYPE,                                                                              \
    "the trailer puts the descriptor %llu bytes before the file's end of %llu bytes")                                  \
  X(CdiDescriptorSize, ERROR_OBJECT_WRONG_TYPE, "the descriptor at byte %llu takes %llu bytes, no real one's size")    \
  X(CdiSessions, ERROR_OBJECT_WRONG_TYPE, "the descriptor lists %llu sessions")                                        \
  X(CdiTracks, ERROR_OBJECT_WRONG_TYPE, "session %llu lists %llu tracks, more than the %llu left of a disc's 99")      \
  X(CdiMarker, ERROR_OBJECT_WRONG_TYPE, "track %llu: no track marker in its record at byte %llu")                      \
  X(CdiRecordEnd, ERROR_OBJECT_WRONG_TYPE, "track %llu: its record at byte %llu runs past the descriptor's end")       \
  X(CdiSessionEnd, ERROR_OBJECT_WRONG_TYPE, "session %llu: its closing record runs past the descriptor's end")         \
  X(CdiSizeCode, ERROR_OBJECT_WRONG_TYPE, "track %llu: sector size code %llu is none of 0 to 4")                       \
  X(CdiMode, ERROR_OBJECT_WRONG_TYPE, "track %llu: mode %llu with %llu-byte sectors is no track a writer makes")       \
  X(CdiLength, ERROR_OBJECT_WRONG_TYPE, "track %llu: a pregap of %llu and %llu sectors are more than the %llu stored") \
  X(CdiPastDescriptor, ERROR_OBJECT_WRONG_TYPE,                                                                        \
    "track %llu: %llu sectors from byte %llu reach past the descriptor at byte %llu")                                  \
  X(CdiGap, ERROR_OBJECT_WRONG_TYPE, "the tracks end at byte %llu, but the descriptor starts at byte %llu")            \
  X(CdiNoTracks, ERROR_OBJECT_WRONG_TYPE, "the descriptor lists no track")

enum class SectorRefusal : uint8_t {
#define VELLUMIX_SECTOR_NAME(name, code, text) name,
  VELLUMIX_SECTOR_REFUSALS(VELLUMIX_SECTOR_NAME)
#undef VELLUMIX_SECTOR_NAME
};

// Records the reason why, with the file at fault (null: the job's input)
// and the byte it lies at (-1: none), and returns the code that goes with
// it.
int32_t RefuseSector(SectorRefusal why, const char* file, int64_t offset, ...);
// The same words said into reason, leaving the job's alone (a view's read).
int32_t SaySector(struct JobReason& reason, SectorRefusal why, const char* file, int64_t offset, ...);

// The file's name for a reason: null (the job's input) for the empty name a
// track list gives the image itself.
const char* ReasonFile(const char* name);
