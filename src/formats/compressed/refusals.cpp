/*
 * Turns a refusal code and its numbers into the sentence shown to the user, for compressed images
 * and for the parts of a GI set. The Say functions write into a JobReason the caller supplies,
 * which suits a view that reports its own faults. The Refuse functions record the failure as the
 * job's, and where the wording is kept here they get it from the matching Say function through a
 * local JobReason. That way a conversion and a view describe the same problem in the same words.
 */
#include "formats/compressed/refusals.h"

#include <cstdio>

#include "core/job.h"
#include "core/results.h"

// Frame and block numbers are counted from 0, as the tables count them;
// the sizes are the readers' own bounds (see the readers).
int32_t SayCompressed(JobReason& reason, const char* file, CompressedRefusal r, int64_t at, uint64_t first,
                      uint64_t second, uint64_t third) {
  constexpr int32_t kWrong = ERROR_OBJECT_WRONG_TYPE;
  // The %llu conversions need exactly this type, and uint64_t may be a different one on some
  // platforms. What each number means depends on the case, so callers must pass them in the order
  // the sentence uses them.
  const unsigned long long a = first, b = second, c = third;
  // There is no default case; a value matching none of the cases leaves reason untouched and still
  // returns the error code below.
  switch (r) {
    // None also leaves reason untouched, so the caller must go by the returned code before using
    // the text.
    case CompressedRefusal::None: return RESULT_OK;
    case CompressedRefusal::EndsInHeader:
      return SayReason(reason, kWrong, file, at, "the file ends at byte %llu, inside the header", a);
    case CompressedRefusal::NotCso: return SayReason(reason, kWrong, file, at, "the file does not start with \"CISO\"");
    case CompressedRefusal::NotZso: return SayReason(reason, kWrong, file, at, "the file does not start with \"ZISO\"");
    case CompressedRefusal::NotDax: return SayReason(reason, kWrong, file, at, "the file does not start with \"DAX\"");
    case CompressedRefusal::BlockSize:
      return SayReason(reason, kWrong, file, at, "the block size %llu is not between 1 and %llu", a, b);
    case CompressedRefusal::EmptyImage:
      return SayReason(reason, kWrong, file, at, "the header declares an image of 0 bytes");
    case CompressedRefusal::AlignTooLarge:
      return SayReason(reason, kWrong, file, at, "the alignment shift %llu is more than %llu", a, b);
    case CompressedRefusal::BeyondRatio:
      return SayReason(reason, kWrong, file, at,
                       "the header declares an image of %llu bytes, more than any file of %llu can hold", a, b);
    case CompressedRefusal::NoRoomForIndex:
      return SayReason(reason, kWrong, file, at,
                       "block 0 starts at byte %llu, leaving no room for the index of %llu blocks", a, b);
    case CompressedRefusal::IndexTooLarge:
      return SayReason(reason, kWrong, file, at, "the index of %llu entries is too large to read", a);
    case CompressedRefusal::EndsInIndex:
      return SayReason(reason, kWrong, file, at, "the file ends at byte %llu, inside the index", a);
    case CompressedRefusal::StoredOverlap:
      return SayReason(reason, kWrong, file, at, "block %llu of %llu is stored, and the next block starts inside it", a,
                       b);
    case CompressedRefusal::EntriesReversed:
      return SayReason(reason, kWrong, file, at, "block %llu of %llu: the next index entry lies before its start", a,
                       b);
    case CompressedRefusal::BlockTooLong:
      return SayReason(reason, kWrong, file, at, "block %llu of %llu takes %llu bytes, more than twice the block size",
                       a, b, c);
    case CompressedRefusal::DaxVersion: return SayReason(reason, kWrong, file, at, "version %llu is not 0 or 1", a);
    // The 192 is part of the text, not an argument, so it has to change together with the table
    // size the reader accepts.
    case CompressedRefusal::DaxRanges:
      return SayReason(reason, kWrong, file, at, "the header counts %llu stored ranges, more than the table's 192", a);
    case CompressedRefusal::EndsInTables:
      return SayReason(reason, kWrong, file, at, "the file ends at byte %llu, inside the frame tables", a);
    // Takes frame, frame count and length: 2, 3 and 9300 give "frame 2 of 3 takes 9300 bytes",
    // where frame 2 is the last one. The 9216 is fixed in the text.
    case CompressedRefusal::FrameTooLong:
      return SayReason(reason, kWrong, file, at,
                       "frame %llu of %llu takes %llu bytes, more than the 9216 a frame may take", a, b, c);
  }
  return kWrong;
}

int32_t RefuseCompressed(CompressedRefusal r, int64_t at, uint64_t first, uint64_t second, uint64_t third) {
  // Leaves before Refuse, so that a check that found nothing records no failure.
  if (r == CompressedRefusal::None) return RESULT_OK;
  JobReason said;
  const int32_t code = SayCompressed(said, nullptr, r, at, first, second, third);
  return Refuse(code, nullptr, said.offset, "%s", said.text);
}

// Two codes have a wording of their own, and any other is told in the system's words. RefuseGiPart
// sends only those two here; the general case serves callers such as the GI view's ReadAt, which
// passes on whatever FileError gives.
int32_t SayGiPart(JobReason& reason, int32_t code, const char* file, long number, const char* set) {
  if (code == ERROR_OBJECT_IN_USE)
    return SayReason(reason, code, file, -1, "part %ld of %s is an output of this conversion", number, set);
  if (code == ERROR_OBJECT_WRONG_TYPE)
    return SayReason(reason, code, file, -1, "part %ld of %s is not a file that can be read", number, set);
  // A file failure in the system's words, with the part as its context,
  // as FileFailure says it.
  char context[160];
  // A long set name is cut to fit the 160 bytes, terminating zero included, so only the context in
  // brackets gets shorter and the system's message before it stays whole.
  std::snprintf(context, sizeof context, ReasonText("part %ld of %s"), number, set);
  return SayReason(reason, code, file, -1, "%s (%s)", SystemErrorText(code), context);
}

// Here number is the place in the set, with the picked file as part 1, so the file numbered 1 in
// its name is reported as part 2.
int32_t RefuseGiPart(int32_t code, const char* file, long number) {
  const char* set = JobState.inputName;
  if (code == ERROR_OBJECT_IN_USE || code == ERROR_OBJECT_WRONG_TYPE) {
    JobReason said;
    SayGiPart(said, code, file, number, set);
    // The finished text is passed as an argument to "%s", because it contains the set's name and a
    // percent sign in that would otherwise be read as a format.
    return Refuse(code, file, said.offset, "%s", said.text);
  }
  FileFailure(file, "part %ld of %s", number, set);
  // Hands back the caller's code rather than FileFailure's result, so the caller can return this
  // call directly.
  return code;
}
