// Why an ECM file is refused: the one list of the reader's reasons, each
// with its result code and sentence; RefuseEcm records one in JobState (see
// JobReason) and returns the code. Offsets are bytes of the ECM file; every
// number is passed as unsigned long long.
#pragma once

#include <cstdint>

// X(name, code, sentence)
#define VELLUMIX_ECM_REFUSALS(X)                                                                                 \
  X(BadMagic, ERROR_OBJECT_WRONG_TYPE, "the file does not start with ECM and a zero byte")                       \
  X(BadTag, ERROR_OBJECT_WRONG_TYPE, "the record tag at byte %llu is malformed")                                 \
  X(EndsInTag, ERROR_OBJECT_WRONG_TYPE, "the file ends at byte %llu, inside a record tag")                       \
  X(RecordPastEnd, ERROR_OBJECT_WRONG_TYPE,                                                                      \
    "the record at byte %llu needs %llu bytes for its %llu units, more than the %llu the file has left")         \
  X(NoTrailer, ERROR_OBJECT_WRONG_TYPE, "the file ends at byte %llu, without the checksum after the end tag")    \
  X(EndsInRecord, ERROR_OBJECT_WRONG_TYPE, "the file ends at byte %llu, inside a record")                        \
  X(Checksum, ERROR_OBJECT_WRONG_TYPE, "the records' checksum is 0x%08llx, but the decoded bytes give 0x%08llx") \
  X(StreamShort, ERROR_OBJECT_WRONG_TYPE, "the records decode to %llu bytes, short of the %llu they count")      \
  X(StreamLong, ERROR_OBJECT_WRONG_TYPE, "the records decode past the %llu bytes they count")

enum class EcmRefusal : uint8_t {
#define VELLUMIX_ECM_NAME(name, code, text) name,
  VELLUMIX_ECM_REFUSALS(VELLUMIX_ECM_NAME)
#undef VELLUMIX_ECM_NAME
};

// Records the reason why at offset (-1: none) in the job's input and
// returns the code that goes with it.
int32_t RefuseEcm(EcmRefusal why, int64_t offset, ...);
