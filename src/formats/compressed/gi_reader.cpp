#include "formats/compressed/gi_reader.h"

#include <cstring>

#include "core/facts.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/compressed/refusals.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/utility.h"

namespace {

constexpr int32_t kChunkSize = 65536;
// Chunks go to the helper thread eight at a time, as one run of 512 KiB: a
// hand-over per chunk would cost more than the chunk's write. The buffers
// are used in turn: one run is read while the helper writes the ones before
// it, so reading and writing overlap.
constexpr uint32_t kChunksPerRun = 8;
constexpr uint32_t kChunkBuffers = (kBackgroundRuns + 1) * kChunksPerRun;
// Room after the dot for a part number and ".gi" with its terminating zero:
// up to 15 digits, where a 32-bit number needs 10.
constexpr size_t kNameSlack = 16;
constexpr size_t kSuffixRoom = 19;

// Closes the part handle this reader opened, on every path.
struct PartHandle {
  FileHandle* file = nullptr;
  ~PartHandle() { Close(file); }
};

// The spellings of the extension a continuation is looked for under: the
// picked file's own first, then lower and upper case (those that differ
// from it). Parts copied from a system that keeps names in capitals are
// called G1.GI beside G.GI, and other tools write g1.gi beside G.GI, so
// each must be found wherever letter case counts. The rest of the name
// keeps the picked file's case.
struct ExtensionSpellings {
  char text[3][3];
  int count = 0;
};

ExtensionSpellings SpellingsOf(const char* extension) {
  ExtensionSpellings spellings;
  for (const char* candidate : {extension, "gi", "GI"}) {
    bool known = false;
    for (int i = 0; i < spellings.count; ++i) known = known || std::memcmp(spellings.text[i], candidate, 2) == 0;
    if (known) continue;
    char* text = spellings.text[spellings.count++];
    text[0] = candidate[0];
    text[1] = candidate[1];
    text[2] = '\0';
  }
  return spellings;
}

// Opens continuation number into part, under each spelling in turn. Only a
// name that is under none of them ends the set (0 with part left null); a
// part that is there but does not open (a folder, a FIFO, no permission, a
// failing disk) fails with its error, so a set is never cut short without
// a word. An opened part must also be one the job may read. A failure
// names the part's file and its place in the set: continuation number is
// part number + 1, the picked file part 1.
int32_t OpenContinuation(char* partName, char* suffix, long number, const ExtensionSpellings& spellings,
                         PartHandle& part) {
  Close(part.file);  // at most one part is open at a time
  part.file = nullptr;
  for (int i = 0; i < spellings.count; ++i) {
    SNPrintf(suffix, kSuffixRoom, "%ld.%s", number, spellings.text[i]);
    part.file = Open(partName, MODE_OLDFILE);
    if (part.file != nullptr) {
      const int32_t rc = AdmitInputFile(part.file);
      return rc == RESULT_OK ? RESULT_OK : RefuseGiPart(rc, partName, number + 1);
    }
    if (IoErr() != ERROR_OBJECT_NOT_FOUND) return RefuseGiPart(FileError(), partName, number + 1);
  }
  return RESULT_OK;
}

// The chunk buffers and the one to read into next, which carries on from
// part to part.
struct ChunkRing {
  uint8_t* buffers;
  uint32_t next = 0;
  uint8_t* Next() { return buffers + size_t{next} * kChunkSize; }
};

// Copies one part to its end in chunks. Sets stopped when the user stopped.
// A part that fails to be read is named by file (null: the picked file)
// and its number in the set.
// Each chunk is written by reference; every kChunksPerRun chunks (counted
// over all parts) go out as one run on the helper thread, and by the time
// that hand-over returns, the run that used the next buffers is out, so the
// next reads may fill them.
int32_t CopyPart(ShellWindow* window, FileHandle* part, const char* file, long number, FileHandle* output,
                 ChunkRing& ring, bool& stopped) {
  const int64_t size = GetFileSize(part);
  if (size < 0) return RefuseGiPart(FileError(), file, number);
  const uint8_t shift = ProgressShift(size);
  const int32_t max = static_cast<int32_t>(static_cast<uint32_t>(size >> shift));
  int64_t done = 0;
  for (int32_t n = Read(part, ring.Next(), kChunkSize); n != 0; n = Read(part, ring.Next(), kChunkSize)) {
    if (n < 0) return RefuseGiPart(FileError(), file, number);
    if (WriteByReference(output, ring.Next(), n) != n) return FileError();
    if (ring.next % kChunksPerRun == kChunksPerRun - 1 && !FlushInBackground(output)) return FileError();
    ring.next = (ring.next + 1) % kChunkBuffers;
    done += n;
    if (CheckStop(window)) {
      stopped = true;
      return ERROR_BREAK;
    }
    UpdateProgress(window, static_cast<int32_t>(done >> shift), max);
  }
  return RESULT_OK;
}

}  // namespace

uint8_t ProgressShift(int64_t value) {
  uint8_t shift = 0;
  while (value >= 0x7FFFFFFF) {
    value >>= 1;
    ++shift;
  }
  return shift;
}

namespace {

// Continuations are named after a file whose name ends in ".gi" (in any
// case); a file read as GI under another name is a set of one part.
bool NamedAsGi(const char* name, size_t length) {
  return length >= 3 && name[length - 3] == '.' && Stricmp(name + length - 2, "gi") == 0;
}

}  // namespace

int32_t FindGiParts(const char* name, FileHandle* input, std::vector<GiPart>& parts) {
  parts.clear();
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  const int64_t first = GetFileSize(input);
  if (first < 0) return FileFailure(nullptr);
  parts.push_back({name != nullptr ? name : "", first});
  if (!NamedAsGi(name, length)) return RESULT_OK;
  VecPtr<char> partName = AllocArray<char>(length + kNameSlack);
  if (!partName) return ERROR_NO_FREE_STORE;
  std::memcpy(partName.get(), name, length + 1);
  char* suffix = partName.get() + length - 3;
  const ExtensionSpellings spellings = SpellingsOf(name + length - 2);
  PartHandle part;
  for (long number = 1;; ++number) {
    if (int32_t rc = OpenContinuation(partName.get(), suffix, number, spellings, part)) return rc;
    if (part.file == nullptr) break;
    const int64_t size = GetFileSize(part.file);
    if (size < 0) return RefuseGiPart(FileError(), partName.get(), number + 1);
    parts.push_back({partName.get(), size});
  }
  return RESULT_OK;
}

int32_t DescribeGi(FileHandle* input, ImageFacts& facts) {
  std::vector<GiPart> parts;
  if (int32_t rc = FindGiParts(JobState.inputName, input, parts)) return rc;
  int64_t total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    total += parts[i].size;
    if (i > 0) facts.files.push_back(parts[i].name);
  }
  facts.isoSize = total;
  facts.compression = "none";
  return RESULT_OK;
}

int32_t ConvertGi(ShellWindow* window, FileHandle* input, FileHandle* output) {
  const char* name = JobState.inputName;
  const size_t length = name != nullptr ? std::strlen(name) : 0;

  VecPtr<uint8_t> buffer = AllocArray<uint8_t>(size_t{kChunkSize} * kChunkBuffers);
  VecPtr<char> partName = AllocArray<char>(length + kNameSlack);
  if (!buffer || !partName) return ERROR_NO_FREE_STORE;
  const FlushOnExit flushWritten{output};  // before the chunk buffers go
  ChunkRing ring{buffer.get()};
  std::memcpy(partName.get(), name, length + 1);
  const bool named = NamedAsGi(name, length);
  char* suffix = partName.get() + (named ? length - 3 : length);  // the final dot
  const ExtensionSpellings spellings = SpellingsOf(named ? name + length - 2 : "gi");

  PartHandle part;
  part.file = DupFileHandle(input);
  if (part.file == nullptr) return FileFailure(nullptr);

  int32_t result = RESULT_OK;
  bool stopped = false;
  for (long partNumber = 1; part.file != nullptr; ++partNumber) {
    result = CopyPart(window, part.file, partNumber == 1 ? nullptr : partName.get(), partNumber, output, ring, stopped);
    if (result != RESULT_OK) break;
    if (!named) break;
    result = OpenContinuation(partName.get(), suffix, partNumber, spellings, part);
    if (result != RESULT_OK) break;
  }
  if (result == RESULT_OK || stopped) UpdateProgress(window, 100, 100);
  if (result == RESULT_OK && !Flush(output)) return FileError();
  return result;
}
