#include "formats/archive/daa_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/facts.h"
#include "core/job.h"
#include "core/messages.h"
#include "core/results.h"
#include "formats/archive/archive_reasons.h"
#include "formats/archive/daa_0x110.h"
#include "formats/archive/daa_volumes.h"
#include "pipeline/pipeline.h"
#include "pipeline/sequential_writer.h"
#include "platform/dos.h"
#include "platform/endian.h"
#include "platform/exec.h"
#include "platform/libraries.h"

namespace {

// The header is read as 80 bytes, but only its first 76 are the header
// proper (the last four of those, at 72, are a checksum): the descriptor
// chain starts at 76 and runs to the chunk table.
constexpr int32_t kHeaderSize = 80;
constexpr uint32_t kDescriptorStart = 76;
constexpr uint32_t kDescriptorFields = 8;  // type and length
constexpr uint32_t kSupportedVersion = 0x100;

// Descriptor types: 1 marks a split image, 3 an encrypted one.
constexpr uint32_t kDescriptorSplit = 1;
constexpr uint32_t kDescriptorEncrypted = 3;
constexpr uint32_t kProtectionFields = 8 + kDaaKeySize;  // method, check value, key

// A chunk's compressed length has 24 bits, and a chunk must be storable even
// when its data does not compress at all; no chunk of more than 16 MiB can
// be, so no image asks for a larger one.
constexpr uint32_t kLargestChunk = 1u << 24;

// The chunk table is read in pieces of this size, its buffer growing only as
// the bytes arrive, with a look for a stop between pieces.
constexpr uint32_t kTablePiece = 1u << 20;
// The descriptor chain is walked with a look for a stop after this many
// descriptors: a long chain of short ones takes a while.
constexpr uint32_t kDescriptorsPerLook = 65536;

// Deflate cannot expand its input more than 1032 times: a chunk that fills
// chunkSize bytes takes at least chunkSize / 1032 compressed ones.
constexpr uint64_t kDeflateRatio = 1032;

struct DaaHeader {
  uint32_t chunkTableOffset;  // where the descriptors end and the table starts
  uint32_t version;
  uint32_t chunkDataOffset;  // where the table ends and the chunks start
  uint32_t layout;           // field 28: 1 for the one layout understood
  uint32_t chunkSize;        // the ISO bytes one chunk holds (the last may hold fewer)
  uint64_t isoSize;          // which the chunks' data adds up to
  uint64_t fileSize;         // the first file's size when the image is one file
};

DaaHeader ParseHeader(const uint8_t* p) {
  return DaaHeader{Le32(p + 16), Le32(p + 20), Le32(p + 24), Le32(p + 28), Le32(p + 36), Le64(p + 40), Le64(p + 48)};
}

// Version 0x100 with its 3-byte chunk table and raw-deflate chunks (0x110
// is read by ConvertDaa110): 0, or the refusal.
int32_t CheckHeader(const uint8_t* raw, const DaaHeader& header) {
  static const uint8_t kMagic[4] = {'D', 'A', 'A', '\0'};
  constexpr int32_t kWrong = ERROR_OBJECT_WRONG_TYPE;
  if (std::memcmp(raw, kMagic, sizeof kMagic) != 0) return RefuseArchive(kWrong, ArchiveFault::NotDaa, nullptr, 0);
  if (header.version != kSupportedVersion)
    return RefuseArchive(kWrong, ArchiveFault::DaaVersion, nullptr, 20, header.version);
  if (header.layout != 1) return RefuseArchive(kWrong, ArchiveFault::DaaLayout, nullptr, 28, header.layout);
  if (header.chunkDataOffset < header.chunkTableOffset)
    return RefuseArchive(kWrong, ArchiveFault::DaaOffsets, nullptr, 24, header.chunkDataOffset,
                         header.chunkTableOffset);
  if (header.chunkSize > kLargestChunk)
    return RefuseArchive(kWrong, ArchiveFault::DaaChunkSize, nullptr, 36, header.chunkSize);
  return RESULT_OK;
}

// A read through the volume set that found no more data (212 without a
// reason of its own) is said as the file ending inside what was read.
int32_t DataEnds(int32_t rc, const char* what) {
  if (rc != ERROR_OBJECT_WRONG_TYPE || JobState.reason.Set() || DaaVolumeSet.current == nullptr) return rc;
  const int64_t size = GetFileSize(DaaVolumeSet.current);
  // The volume read last: the first file until another was opened.
  const char* file = DaaVolumeSet.starts.empty() ? JobState.inputName : DaaVolumeSet.starts.back().name.c_str();
  return RefuseArchive(rc, ArchiveFault::EndsInside, file, size, static_cast<unsigned long long>(size), what);
}

// Closes the volume set on every path out of the conversion.
struct VolumeSetCloser {
  ~VolumeSetCloser() { CloseVolumeSet(); }
};

// Notes that only the first file's size, other than its header's, marks
// the image as split (see DaaVolumeSetRecord::firstSize).
void NoteSplitBySize(int64_t size, int64_t declared) {
  DaaVolumeSet.firstSize = size;
  DaaVolumeSet.declaredSize = declared;
}

// Notes that the image goes on in further volumes, and works out their
// names the first time.
int32_t MarkSplit() {
  if (DaaVolumeSet.suffixPosition != nullptr) return RESULT_OK;
  DaaVolumeSet.style = 1;
  return SetUpVolumeNames(JobState.inputName);
}

// A descriptor shorter than its head, or a protection descriptor too short
// for its fields, at byte at of the first file: said the same way whether
// the chain was walked through the volume set or read as one area.
int32_t RefuseDescriptor(uint64_t at, uint32_t length, uint64_t body) {
  constexpr int32_t kWrong = ERROR_OBJECT_WRONG_TYPE;
  if (length < kDescriptorFields)
    return RefuseArchive(kWrong, ArchiveFault::DaaDescriptor, nullptr, static_cast<int64_t>(at),
                         static_cast<unsigned long long>(at), length);
  return RefuseArchive(kWrong, ArchiveFault::DaaProtection, nullptr, static_cast<int64_t>(at),
                       static_cast<unsigned long long>(at), static_cast<unsigned long long>(body));
}

// Walks the descriptor chain from 76 up to the chunk table, and leaves the
// volume set at the table. The chain may be cut by a volume end like any
// other data, so it is read and skipped through the set; names are therefore
// set up as soon as the image is known to be split.
int32_t ScanDescriptors(ShellWindow* window, const DaaHeader& header, DaaDescriptors& found) {
  const uint64_t tableStart = header.chunkTableOffset;
  uint64_t at = 0;  // where the set stands after the last body skipped
  if (tableStart > kDescriptorStart) {
    if (!ChangeFilePosition(DaaVolumeSet.current, kDescriptorStart, OFFSET_BEGINNING)) return FileError();
    uint32_t seen = 0;
    for (uint64_t p = kDescriptorStart; p < tableStart;) {
      if (++seen % kDescriptorsPerLook == 0 && CheckStop(window)) return ERROR_BREAK;
      uint8_t fields[kDescriptorFields];
      if (int32_t rc = ReadSpan(fields)) return DataEnds(rc, "the descriptors");
      const uint32_t type = Le32(fields);
      const uint32_t length = Le32(fields + 4);
      if (type == kDescriptorSplit) {
        if (int32_t rc = MarkSplit()) return rc;
      }
      // A length below the two fields would move backwards or wrap.
      if (length < kDescriptorFields) return RefuseDescriptor(p, length, 0);
      // The table starts at its offset whatever the last descriptor claims,
      // so a body reaching past it is skipped only up to there.
      const uint64_t bodyStart = p + kDescriptorFields;
      const uint64_t bodyEnd = std::max(bodyStart, std::min(p + length, tableStart));
      uint64_t skipped = bodyEnd - bodyStart;
      // A protection descriptor: method, check value and key.
      if (type == kDescriptorEncrypted) {
        uint8_t fields[kProtectionFields];
        if (skipped < sizeof fields) return RefuseDescriptor(p, length, skipped);
        if (int32_t rc = ReadSpan(fields)) return DataEnds(rc, "the descriptors");
        found.encrypted = true;
        found.method = Le32(fields);
        found.check = Le32(fields + 4);
        std::memcpy(found.key, fields + 8, kDaaKeySize);
        skipped -= sizeof fields;
      }
      if (int32_t rc = SkipSpan(skipped)) return DataEnds(rc, "the descriptors");
      at = bodyEnd;
      p += length;
    }
  }
  // While the set is on the first file the table is positioned to directly.
  // Once the chain has led into a later volume there is no way back, and the
  // set already stands at the table unless the last fields ran past it.
  if (DaaVolumeSet.volumesOpened == 0) {
    return ChangeFilePosition(DaaVolumeSet.current, header.chunkTableOffset, OFFSET_BEGINNING) ? RESULT_OK
                                                                                               : FileError();
  }
  if (at == tableStart) return RESULT_OK;
  return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaDescriptorArea, nullptr,
                       static_cast<int64_t>(tableStart), static_cast<unsigned long long>(tableStart));
}

// Reads the chunk table. Its size comes from the header, so the buffer grows
// with the bytes that actually arrive: a size the volumes cannot back runs
// out of data long before it could become one huge allocation.
int32_t ReadChunkTable(ShellWindow* window, uint32_t length, VecPtr<uint8_t>& table) {
  uint32_t capacity = 0;
  uint32_t filled = 0;
  while (filled < length) {
    if (filled > 0 && window != nullptr && CheckStop(window)) return ERROR_BREAK;
    const uint32_t piece = std::min(length - filled, kTablePiece);
    if (piece > capacity - filled) {
      const uint32_t grown = static_cast<uint32_t>(
          std::min<uint64_t>(length, std::max<uint64_t>(uint64_t{capacity} * 2, uint64_t{filled} + piece)));
      VecPtr<uint8_t> bigger = AllocArray<uint8_t>(grown);
      if (!bigger) return ERROR_NO_FREE_STORE;
      if (filled > 0) std::memcpy(bigger.get(), table.get(), filled);
      table = std::move(bigger);
      capacity = grown;
    }
    if (int32_t rc = ReadSpan({table.get() + filled, piece})) return DataEnds(rc, "the chunk table");
    filled += piece;
  }
  return RESULT_OK;
}

// A table entry's three bytes: the high byte, then the low, then the middle.
uint32_t ChunkLength(const uint8_t* entry) { return uint32_t{entry[0]} << 16 | uint32_t{entry[2]} << 8 | entry[1]; }

// Walks the descriptors and reads the chunk table, then checks that the
// image the table declares is one its data could hold: every chunk but the
// last fills chunkSize bytes, which deflate cannot make from fewer than
// chunkSize / 1032 bytes, and in a one-file image the table and the chunks
// must lie in the file, which is known before anything is allocated for
// them. (A split image's later volumes are only met as the data reaches
// them; there the reads run out where the data does.)
int32_t ReadTables(ShellWindow* window, const DaaHeader& header, uint64_t firstFileSize, uint32_t tableLength,
                   DaaDescriptors& descriptors, VecPtr<uint8_t>& table) {
  if (int32_t rc = ScanDescriptors(window, header, descriptors)) return rc;
  const bool oneFile = DaaVolumeSet.style == 0;
  const uint64_t afterTable = header.chunkTableOffset + uint64_t{tableLength};
  if (oneFile && afterTable > firstFileSize)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::EndsInside, nullptr,
                         static_cast<int64_t>(firstFileSize), static_cast<unsigned long long>(firstFileSize),
                         "the chunk table");
  if (int32_t rc = ReadChunkTable(window, tableLength, table)) return rc;

  const uint32_t count = tableLength / 3;
  uint64_t compressed = 0;
  for (uint32_t i = 0; i < count; ++i) compressed += ChunkLength(table.get() + 3 * uint64_t{i});
  if (oneFile && compressed > firstFileSize - afterTable)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaDataPastFile, nullptr,
                         static_cast<int64_t>(afterTable), static_cast<unsigned long long>(compressed),
                         static_cast<unsigned long long>(firstFileSize - afterTable));
  if (count > 1 && uint64_t{count - 1} * header.chunkSize > kDeflateRatio * compressed)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaRatio, nullptr, header.chunkTableOffset, count,
                         header.chunkSize, static_cast<unsigned long long>(compressed));
  return RESULT_OK;
}

// ---- the password ----
//
// A protected image's chunk bytes have their nibbles moved by permutations
// the password picks. The password is checked against the image's stored
// key by the row's probe, before any output exists; the cipher it gives is
// kept for the conversion that follows, and the password itself is
// overwritten as soon as it has been used.

struct PreparedCipher {
  DaaCipher cipher;
  bool ready = false;
};
PreparedCipher Prepared;

void ForgetCipher() {
  std::memset(Prepared.cipher.slots, 0, sizeof Prepared.cipher.slots);
  Prepared.ready = false;
}

void Wipe(std::string& text) {
  std::fill(text.begin(), text.end(), '\0');
  text.clear();
}

// The password's bytes as the image's writer saw them: Latin-1. False for
// text that is not UTF-8, or holds a character Latin-1 lacks (above U+00FF):
// no such password can be an image's.
bool Latin1Password(const std::string& utf8, std::string& latin1) {
  latin1.clear();
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    if (c < 0x80) {
      latin1.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() && (static_cast<uint8_t>(utf8[i + 1]) & 0xC0) == 0x80) {
      latin1.push_back(static_cast<char>((c & 0x03) << 6 | (static_cast<uint8_t>(utf8[++i]) & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// The job's message for a parser status, and the result that goes with it.
int32_t StatusMessage(DaaStatus status) {
  switch (status) {
    case DaaStatus::Ok: return RESULT_OK;
    case DaaStatus::NoMemory: return ERROR_NO_FREE_STORE;
    case DaaStatus::UnsupportedVersion: JobState.errorMessageId = MSG_DAA_VERSION; break;
    case DaaStatus::UnsupportedEncryption: JobState.errorMessageId = MSG_ENCRYPTED; break;
    case DaaStatus::PasswordRequired: JobState.errorMessageId = MSG_PASSWORD_REQUIRED; break;
    case DaaStatus::WrongPassword: JobState.errorMessageId = MSG_WRONG_PASSWORD; break;
    case DaaStatus::ChecksumMismatch: JobState.errorMessageId = MSG_CHECKSUM_MISMATCH; break;
    case DaaStatus::UnsupportedGbi: JobState.errorMessageId = MSG_GBI_VARIANT; break;
    case DaaStatus::NotDaa:
    case DaaStatus::Corrupt: break;
  }
  return ERROR_OBJECT_WRONG_TYPE;
}

// Where a parser's status lies: a structure of the first file and its byte.
struct DaaWhere {
  const char* what;  // "the header", "the descriptors", "the chunk table"
  int64_t byte;
};

// The reason of a parser's refusal, said of where it lies.
int32_t StatusReason(int32_t code, DaaStatus status, const DaaWhere& where) {
  constexpr int32_t kWrong = ERROR_OBJECT_WRONG_TYPE;
  const char* rule = "";
  switch (status) {
    case DaaStatus::Ok:
    case DaaStatus::NoMemory: return code;
    case DaaStatus::NotDaa: return RefuseArchive(kWrong, ArchiveFault::NotDaa, nullptr, 0);
    case DaaStatus::UnsupportedVersion: rule = "a version, filter or layout this program does not read"; break;
    case DaaStatus::Corrupt: rule = "fields that contradict each other or the file's size"; break;
    case DaaStatus::UnsupportedEncryption: rule = "a protection method other than the one known"; break;
    // A front end may ask for the password and try again: the message
    // says all there is.
    case DaaStatus::PasswordRequired:
    case DaaStatus::WrongPassword: return code;
    case DaaStatus::ChecksumMismatch: rule = "the CRC-32 at byte 72 is not that of the bytes before it"; break;
    case DaaStatus::UnsupportedGbi: rule = "a GBI variant no real image shows"; break;
  }
  return RefuseArchive(code, ArchiveFault::DaaStructure, nullptr, where.byte, where.what,
                       static_cast<unsigned long long>(where.byte), rule);
}

constexpr DaaWhere kInHeader{"the header", 0};
constexpr DaaWhere kInDescriptors{"the descriptors", kDescriptorStart};

// The job's message and reason for a parser status, and the result that
// goes with them.
int32_t StatusError(DaaStatus status, const DaaWhere& where) {
  return StatusReason(StatusMessage(status), status, where);
}

// The result of a walk of the descriptor area: a damaged descriptor named
// by its byte, as the walk through the volume set names it.
int32_t DescriptorError(DaaStatus status, const DaaDescriptorFault& fault) {
  if (status != DaaStatus::Corrupt) return StatusError(status, kInDescriptors);
  return RefuseDescriptor(kDescriptorStart + uint64_t{fault.at}, fault.length, fault.body);
}

// Whether cipher turns the image's stored key into the one its check value
// names.
bool KeyMatches(const DaaCipher& cipher, const DaaDescriptors& descriptors) {
  uint8_t key[kDaaKeySize];
  std::memcpy(key, descriptors.key, sizeof key);
  DecryptDaaBytes(cipher, key);
  const bool match = crc32(crc32(0, nullptr, 0), key, sizeof key) == descriptors.check;
  std::memset(key, 0, sizeof key);
  return match;
}

// Checks the job's password against the image's key and keeps the cipher;
// the password is overwritten whatever the outcome, unless there was none
// (a front end may then ask for one and the check runs again).
int32_t CheckPassword(const DaaDescriptors& descriptors) {
  ForgetCipher();
  std::string& given = JobState.options.password;
  if (given.empty()) return StatusMessage(DaaStatus::PasswordRequired);
  std::string latin1;
  const bool encodable = Latin1Password(given, latin1);
  Wipe(given);
  DaaStatus status = DaaStatus::WrongPassword;
  if (encodable) {
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size()};
    status = PrepareDaaCipher(descriptors, bytes, Prepared.cipher);
  }
  Wipe(latin1);
  Prepared.ready = status == DaaStatus::Ok;
  return StatusError(status, kInDescriptors);
}

// The cipher for a conversion: the one the probe prepared when it opens this
// image, else one from the job's password (a conversion run without the
// probe).
int32_t CipherFor(const DaaDescriptors& descriptors) {
  if (Prepared.ready && KeyMatches(Prepared.cipher, descriptors)) return RESULT_OK;
  return CheckPassword(descriptors);
}

// Forgets the cipher on every path out of a conversion.
struct CipherForgetter {
  ~CipherForgetter() { ForgetCipher(); }
};

// The descriptors, from 76 up to the table, as far as they lie in the first
// file and within kLargestDescriptorArea; whole tells whether that was all
// of them. (Real images hold a few hundred bytes of descriptors.)
constexpr uint32_t kLargestDescriptorArea = 1u << 20;
int32_t ReadDescriptorArea(FileHandle* file, uint32_t tableOffset, uint64_t fileSize, VecPtr<uint8_t>& area,
                           uint32_t& length, bool& whole) {
  const uint64_t end = std::min<uint64_t>({tableOffset, fileSize, kDescriptorStart + uint64_t{kLargestDescriptorArea}});
  length = end > kDescriptorStart ? static_cast<uint32_t>(end - kDescriptorStart) : 0;
  whole = end == tableOffset || tableOffset <= kDescriptorStart;
  area = AllocArray<uint8_t>(std::max<uint32_t>(length, 1));
  if (!area) return ERROR_NO_FREE_STORE;
  if (length == 0) return RESULT_OK;
  if (!ChangeFilePosition(file, kDescriptorStart, OFFSET_BEGINNING)) return FileError();
  if (Read(file, area.get(), static_cast<int32_t>(length)) != static_cast<int32_t>(length)) return FileError();
  return RESULT_OK;
}

// ---- the chunks on the block pipeline ----
//
// Every chunk goes through the pipeline, whatever the thread count and
// whatever its size: the reading side describes each chunk as a block record
// and reads its stored bytes, in order, through the volume set; the codec
// decodes it on a worker (or on this thread when there are none); the
// writing loop writes the chunks in order on this thread.

// The chunks, planned from either version's table: each one's stored bytes
// follow the previous chunk's in the volume set, and it decodes to exactly
// its size.
struct ChunkTable {
  const DaaChunk* chunks;
  uint32_t count;
  // Where chunk 0 starts in the image's stream (the volume set's bytes from
  // the first file's byte 0 on): its offsets count from here.
  uint64_t dataStart;
  // Version 0x100 says a decoder without memory with zlib's message, as
  // any other chunk its inflater fails on.
  bool memoryIsZlibError;
};

// What the DAA work needs beside a block: the header (the LZMA properties
// and the deflate numbering; zeros for 0x100), the chunk list, and the
// cipher of a protected image (null otherwise).
struct DaaWorkContext {
  const Daa110Header* header;
  const DaaChunk* chunks;
  const DaaCipher* cipher;
};

PipelineStart StartDaaWork(WorkerState& state, int32_t) {
  state.codec = NewCodecContext();
  return state.codec ? PipelineStart::Started : PipelineStart::NoMemory;
}

// One chunk on a worker: decrypted where its stored bytes lie (the block's
// input is the pipeline's memory, and this worker alone holds the block),
// its trailer checked, then decoded as its kind says.
DecodeResult RunDaaWork(WorkerState& state, const BlockRecord& block, std::span<const uint8_t>,
                        std::span<uint8_t> out) {
  const auto& context = *static_cast<const DaaWorkContext*>(state.context);
  return DecodeDaaChunk(*state.codec, *context.header, context.cipher, context.chunks[block.number], block.input, out);
}

const BlockWork kDaaWork{StartDaaWork, RunDaaWork};

// Output bytes per batch: enough that handing a batch to a worker costs
// little next to inflating it; a chunk larger than this travels alone.
constexpr uint32_t kBatchOutputBytes = 256 * 1024;
// Chunks per batch at most: small chunks of a few KiB would otherwise make
// batches of thousands of records.
constexpr uint32_t kMostChunksPerBatch = 64;

// The stored bytes a chunk of size bytes honestly takes: deflate stores what
// it cannot shrink, with five bytes of block header per 64 KiB, and a stream
// may end in a few bytes of empty blocks.
uint64_t ChunkRoom(uint32_t size) { return uint64_t{size} + size / 256 + 64; }

// Sizes the batches for a table: as many chunks as kBatchOutputBytes holds,
// and input room for that many honest chunks, or for the longest chunk when
// it is longer, so that every chunk fits a batch of its own.
PipelineConfig ChunkBatches(const ChunkTable& table, FileHandle* output) {
  uint32_t longest = 0;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < table.count; ++i) {
    longest = std::max(longest, table.chunks[i].length);
    largest = std::max(largest, table.chunks[i].size);
  }
  const uint32_t perBatch =
      std::clamp<uint32_t>(kBatchOutputBytes / std::max<uint32_t>(largest, 1), 1, kMostChunksPerBatch);
  PipelineConfig config;
  config.threads = JobState.options.threads;
  config.batchesOfWork = (uint64_t{table.count} + perBatch - 1) / perBatch;
  config.blocksPerBatch = perBatch;
  config.inputPerBatch = std::max<uint64_t>(longest, perBatch * ChunkRoom(largest));
  config.outputPerBatch = uint64_t{perBatch} * largest;
  config.output = output;
  return config;
}

// The reading side (FillPipeline): the chunks follow the table directly,
// read through the volume set in order.
struct ChunkReader {
  const ChunkTable& table;
  ReadAhead ahead;

  BlockPlan Plan(uint32_t i, BlockRecord& want, int32_t&) const {
    const DaaChunk& chunk = table.chunks[i];
    // Any kind but Stored has the pipeline run the DAA work, which reads
    // the chunk's own kind from the list: every chunk, a stored one too,
    // has its trailer checked there.
    want.kind = CodecKind::RawDeflate;
    want.inputLength = chunk.length;
    want.outputSize = chunk.size;
    return BlockPlan::Add;
  }

  int32_t Load(BlockRecord& block) {
    int32_t rc = ReadSpan(block.input);
    if (rc != RESULT_OK) {
      char what[64];
      std::snprintf(what, sizeof what, "chunk %u of %u", static_cast<unsigned>(block.number), table.count);
      rc = DataEnds(rc, what);
    }
    return rc;
  }

  // A chunk that did not decode to its size, or whose trailer does not
  // match it, is damage at that chunk, said with its decoder's message or
  // the checksum's; a decoder without memory is that (but in 0x100). The
  // reason names the chunk, the volume it starts in and the byte there.
  int32_t Failed(const BlockRecord& block) const {
    const DaaChunk& chunk = table.chunks[block.number];
    const bool lzma = chunk.kind == DaaChunkKind::Lzma;
    const BlockFaults faults{lzma ? MSG_LZMA_ERROR : MSG_ZLIB_ERROR, ERROR_OBJECT_WRONG_TYPE, table.memoryIsZlibError,
                             true, true};
    // The reason goes first, so that it stands beside anything the shared
    // mapping may say of the block.
    const DaaPlace place = PlaceInVolumes(table.dataStart + chunk.offset);
    const auto number = static_cast<unsigned>(block.number);
    const auto byte = static_cast<unsigned long long>(place.byte);
    const auto at = static_cast<int64_t>(place.byte);
    if (block.result.status == DecodeStatus::CheckFailed && block.input.size() >= kDaaChunkTrailer) {
      // The work decrypted the stored bytes where they lie.
      const size_t payload = block.input.size() - kDaaChunkTrailer;
      const uint32_t stored = Le32(block.input.data() + payload);
      const auto computed = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), block.input.data(), payload));
      if (stored != computed) {
        RefuseArchive(RESULT_OK, ArchiveFault::DaaChunkCrc, place.file, at, number, computed, stored, byte);
        return BlockFailed(faults, block);
      }
    }
    RefuseArchive(RESULT_OK, ArchiveFault::DaaChunk, place.file, at, number, table.count, byte,
                  ChunkFault(block, lzma));
    return BlockFailed(faults, block);
  }

  // What went wrong with a chunk's stream, as its reason says it.
  static const char* ChunkFault(const BlockRecord& block, bool lzma) {
    switch (block.result.status) {
      case DecodeStatus::NoMemory: return "could not be decoded: no memory for the decoder";
      case DecodeStatus::TooLong: return "holds more than its chunk's bytes";
      case DecodeStatus::TooShort:
        return lzma ? "does not decode (the stream ends early)" : "does not inflate (the stream ends early)";
      case DecodeStatus::WrongSize: return "decodes to another size than its chunk's";
      case DecodeStatus::CheckFailed: return "has bytes between the end of its stream and its CRC-32";
      default:
        return lzma ? "does not decode (the LZMA stream is damaged)"
                    : "does not inflate (the deflate stream is damaged)";
    }
  }
};

// Decodes the chunks, which follow the table directly, each on its own, and
// writes them in order.
int32_t ConvertChunks(ShellWindow* window, FileHandle* output, const ChunkTable& table, const DaaWorkContext& context) {
  BlockPipeline pipeline;
  PipelineConfig config = ChunkBatches(table, output);
  config.work = &kDaaWork;
  config.context = &context;
  if (StartPipeline(pipeline, config) != PipelineStart::Started) return ERROR_NO_FREE_STORE;
  ChunkReader reader{table, {.count = table.count}};
  const int32_t rc = WriteBlocksInOrder(window, output, pipeline, reader, table.count);
  return rc;
}

// ---- version 0x110 ----

// A protected GBI image is only known from sources: refused, before any
// password is asked for.
DaaStatus GbiProtection(const Daa110Header& header, const DaaDescriptors& descriptors) {
  return header.family == DaaFamily::Gbi && descriptors.encrypted ? DaaStatus::UnsupportedGbi : DaaStatus::Ok;
}

// What a 0x110 image declares before its chunks, read through the volume
// set up to the first chunk: the header, the descriptors, the chunk list.
struct Daa110Image {
  Daa110Header header;
  DaaDescriptors descriptors;
  DaaChunkList list;
};

// Reads the header, the descriptors (which lie in the first file) and the
// table, and plans the chunks; the set is left at the first chunk. The
// chunk bytes are bounded by the first file in a one-file image, by the
// size of all the files the header gives in a split one.
int32_t OpenDaa110(ShellWindow* window, const uint8_t* raw, uint64_t firstSize, Daa110Image& image) {
  Daa110Header& header = image.header;
  if (int32_t rc = StatusError(ParseDaa110Header({raw, kDaaHeaderSize}, header), kInHeader)) return rc;
  if (header.tableOffset > firstSize || header.dataOffset > firstSize)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::EndsInside, nullptr, static_cast<int64_t>(firstSize),
                         static_cast<unsigned long long>(firstSize),
                         "the descriptors and chunk table the header places");
  DaaVolumeSet.dataStartMask = 0xFFFFFF;
  DaaVolumeSet.gbi = header.family == DaaFamily::Gbi;

  VecPtr<uint8_t> area;
  uint32_t areaLength = 0;
  bool whole = false;
  if (int32_t rc = ReadDescriptorArea(DaaVolumeSet.current, header.tableOffset, firstSize, area, areaLength, whole))
    return rc;
  if (!whole)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaDescriptorArea, nullptr,
                         int64_t{kDescriptorStart} + areaLength,
                         static_cast<unsigned long long>(kDescriptorStart) + areaLength);
  DaaDescriptorFault fault;
  if (int32_t rc = DescriptorError(ReadDaaDescriptors({area.get(), areaLength}, image.descriptors, &fault), fault))
    return rc;
  if (int32_t rc = StatusError(GbiProtection(header, image.descriptors), kInDescriptors)) return rc;
  if (image.descriptors.split || firstSize != header.totalSize) {
    if (int32_t rc = MarkSplit()) return rc;
    if (!image.descriptors.split)
      NoteSplitBySize(static_cast<int64_t>(firstSize), static_cast<int64_t>(header.totalSize));
  }

  const uint32_t tableLength = header.dataOffset - header.tableOffset;
  VecPtr<uint8_t> table;
  if (!ChangeFilePosition(DaaVolumeSet.current, header.tableOffset, OFFSET_BEGINNING)) return FileError();
  if (int32_t rc = ReadChunkTable(window, tableLength, table)) return rc;
  const uint64_t end = DaaVolumeSet.style == 0 ? firstSize : std::max(firstSize, header.totalSize);
  const DaaStatus planned = PlanDaa110Chunks(header, {table.get(), tableLength}, end - header.dataOffset, image.list);
  if (planned == DaaStatus::Corrupt && image.list.fault != nullptr)
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaChunkEntry, nullptr, header.tableOffset,
                         image.list.faultChunk, static_cast<unsigned>(image.list.wanted), image.list.fault);
  return StatusError(planned, {"the chunk table", header.tableOffset});
}

int32_t ConvertDaa110(ShellWindow* window, FileHandle* output, const uint8_t* raw, uint64_t firstSize) {
  Daa110Image image;
  if (int32_t rc = OpenDaa110(window, raw, firstSize, image)) {
    if (rc == ERROR_BREAK) UpdateProgress(window, 100, 100);
    return rc;
  }
  const bool encrypted = image.descriptors.encrypted;
  if (encrypted) {
    if (int32_t rc = CipherFor(image.descriptors)) return rc;
  }
  const ChunkTable table{image.list.chunks.get(), image.list.count, image.header.dataOffset, false};
  const DaaWorkContext context{&image.header, image.list.chunks.get(), encrypted ? &Prepared.cipher : nullptr};
  return ConvertChunks(window, output, table, context);
}

// The kinds of chunk a list holds, as --info names them.
std::string ChunkKinds(const DaaChunkList& list) {
  bool lzma = false, deflate = false, stored = false;
  for (uint32_t k = 0; k < list.count; ++k) {
    const DaaChunkKind kind = list.chunks[k].kind;
    lzma |= kind == DaaChunkKind::Lzma;
    deflate |= kind == DaaChunkKind::Deflate;
    stored |= kind == DaaChunkKind::Stored;
  }
  std::string kinds;
  const std::pair<bool, const char*> named[] = {{lzma, "lzma"}, {deflate, "deflate"}, {stored, "stored"}};
  for (const auto& [present, name] : named)
    if (present) kinds += (kinds.empty() ? "" : ", ") + std::string(name);
  return kinds;
}

// The volumes after the first that are there, in order, each opened and its
// header checked as a conversion would; the names go to facts. The list
// ends at the first name no file has, or whose file is no volume; a volume
// that cannot be read fails the description, as it would the conversion.
int32_t ListVolumes(ImageFacts& facts) {
  if (DaaVolumeSet.style == 0) return RESULT_OK;
  const int32_t message = JobState.errorMessageId;
  const JobReason reason = JobState.reason;  // the volume after the last is missing: no fault
  for (;;) {
    Close(DaaVolumeSet.current);
    DaaVolumeSet.current = nullptr;
    const int32_t rc = OpenNextVolume();
    // A split image goes on in a second volume at least: without it the
    // conversion fails where the data reaches that volume, and so does
    // the user's description, instead of listing the one file.
    if ((rc == ERROR_OBJECT_NOT_FOUND || rc == ERROR_OBJECT_WRONG_TYPE) &&
        (DaaVolumeSet.volumesOpened > 0 || !facts.wholeSet))
      break;
    if (rc != RESULT_OK) return rc;
    facts.files.push_back(DaaVolumeSet.nameBuffer.get());
  }
  // The volume that ended the list is no fault of the description's.
  JobState.errorMessageId = message;
  JobState.reason = reason;
  return RESULT_OK;
}

}  // namespace

int32_t ProbeDaa(FileHandle* input) {
  ForgetCipher();
  uint8_t raw[kHeaderSize];
  const int64_t size = GetFileSize(input);
  if (size < 0) return FileError();
  // What cannot be read here is left to the conversion, which says so as
  // it always has; so is a 0x100 image's damage.
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  const int32_t got = Read(input, raw, kHeaderSize);
  if (got < 0) return FileError();
  const DaaFamily family = DaaFamilyOf({raw, kHeaderSize});
  if (got < kHeaderSize || family == DaaFamily::None) {
    return ChangeFilePosition(input, 0, OFFSET_BEGINNING) ? RESULT_OK : FileError();
  }
  const uint32_t version = DaaVersionOf({raw, kHeaderSize});
  const bool gbi = family == DaaFamily::Gbi;
  if (!gbi && version != kDaaVersion100 && version != kDaaVersion110)
    return RefuseArchive(StatusMessage(DaaStatus::UnsupportedVersion), ArchiveFault::DaaVersion, nullptr, 20, version);
  uint32_t tableOffset = Le32(raw + 16);
  Daa110Header header{};
  if (gbi || version == kDaaVersion110) {
    if (int32_t rc = StatusError(ParseDaa110Header({raw, kDaaHeaderSize}, header), kInHeader)) return rc;
    tableOffset = header.tableOffset;
  }
  VecPtr<uint8_t> area;
  uint32_t length = 0;
  bool whole = false;
  if (int32_t rc = ReadDescriptorArea(input, tableOffset, static_cast<uint64_t>(size), area, length, whole)) return rc;
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  DaaDescriptors descriptors;
  DaaDescriptorFault fault;
  const DaaStatus status = ReadDaaDescriptors({area.get(), length}, descriptors, &fault);
  if (status == DaaStatus::UnsupportedEncryption) return StatusError(status, kInDescriptors);
  if (status != DaaStatus::Ok) return version == kDaaVersion110 ? DescriptorError(status, fault) : RESULT_OK;
  if (int32_t rc = StatusError(GbiProtection(header, descriptors), kInDescriptors)) return rc;
  return descriptors.encrypted ? CheckPassword(descriptors) : RESULT_OK;
}

int32_t DescribeDaa(FileHandle* input, ImageFacts& facts) {
  VolumeSetCloser closer;
  if (int32_t rc = OpenVolumeSet(input)) return rc;
  uint8_t raw[kHeaderSize];
  if (const int32_t got = Read(DaaVolumeSet.current, raw, kHeaderSize); got != kHeaderSize)
    return ShortRead(JobState.inputName, std::max(got, 0), "the 80-byte header");
  const int64_t size = GetFileSize(DaaVolumeSet.current);
  if (size < 0) return FileError();
  const uint32_t version = DaaVersionOf({raw, kHeaderSize});
  facts.encrypted = false;
  if (version == kDaaVersion110 || DaaFamilyOf({raw, kHeaderSize}) == DaaFamily::Gbi) {
    Daa110Image image;
    if (int32_t rc = OpenDaa110(nullptr, raw, static_cast<uint64_t>(size), image)) return rc;
    facts.version = "0x110";
    if (image.header.family == DaaFamily::Gbi) {
      // The kind is told by the signature, whatever the name, and so is
      // the table's mask: the header CRC's low byte is subtracted, a
      // quarter of the table's length XORed.
      char mask[64];
      const uint32_t tableBytes = image.header.dataOffset - image.header.tableOffset;
      std::snprintf(mask, sizeof mask, "less 0x%02X, XOR 0x%02X", static_cast<unsigned>(image.header.headerCrc & 0xFF),
                    static_cast<unsigned>((tableBytes / 4) & 0xFF));
      facts.format = "gbi";
      facts.tableMask = mask;
    }
    facts.isoSize = static_cast<int64_t>(image.header.isoSize);
    facts.blockSize = image.header.chunkSize;
    facts.blocks = image.list.count;
    facts.compression = ChunkKinds(image.list);
    facts.encrypted = image.descriptors.encrypted;
    return ListVolumes(facts);
  }
  const DaaHeader header = ParseHeader(raw);
  if (int32_t rc = CheckHeader(raw, header)) return rc;
  VecPtr<uint8_t> area;
  uint32_t length = 0;
  bool whole = false;
  if (int32_t rc = ReadDescriptorArea(DaaVolumeSet.current, header.chunkTableOffset, static_cast<uint64_t>(size), area,
                                      length, whole))
    return rc;
  DaaDescriptors descriptors;
  DaaDescriptorFault fault;
  if (int32_t rc = DescriptorError(ReadDaaDescriptors({area.get(), length}, descriptors, &fault), fault)) return rc;
  if (descriptors.split || static_cast<uint64_t>(size) != header.fileSize) {
    if (int32_t rc = MarkSplit()) return rc;
    if (!descriptors.split) NoteSplitBySize(size, static_cast<int64_t>(header.fileSize));
  }
  const uint32_t count = (header.chunkDataOffset - header.chunkTableOffset) / 3;
  // The ISO size the header gives (at 0x28) is the one a conversion makes
  // only when the chunk count agrees with it; else only a conversion tells.
  const uint64_t isoSize = Le64(raw + 40);
  const uint64_t chunkSize = header.chunkSize;
  const bool agrees = count > 0 && isoSize > (count - 1) * chunkSize && isoSize <= count * chunkSize;
  facts.version = "0x100";
  facts.isoSize = agrees ? static_cast<int64_t>(isoSize) : -1;
  facts.blockSize = header.chunkSize;
  facts.blocks = count;
  facts.compression = "deflate";
  facts.encrypted = descriptors.encrypted;
  return ListVolumes(facts);
}

int32_t ConvertDaa(ShellWindow* window, FileHandle* input, FileHandle* output) {
  if (!ZlibAvailable) {
    JobState.errorMessageId = MSG_ZLIB_REQUIRED;
    return RESULT_LIBRARY;
  }
  CipherForgetter forgetter;
  VolumeSetCloser closer;
  if (int32_t rc = OpenVolumeSet(input)) return rc;

  uint8_t raw[kHeaderSize];
  if (const int32_t got = Read(DaaVolumeSet.current, raw, kHeaderSize); got != kHeaderSize)
    return ShortRead(JobState.inputName, std::max(got, 0), "the 80-byte header");
  const int64_t size = GetFileSize(DaaVolumeSet.current);
  if (size < 0) return FileError();
  const uint32_t version = DaaVersionOf({raw, kHeaderSize});
  const DaaFamily family = DaaFamilyOf({raw, kHeaderSize});
  if (family == DaaFamily::Gbi || (family == DaaFamily::Daa && version == kDaaVersion110))
    return ConvertDaa110(window, output, raw, static_cast<uint64_t>(size));
  if (family == DaaFamily::Daa && version != kSupportedVersion)
    return RefuseArchive(StatusMessage(DaaStatus::UnsupportedVersion), ArchiveFault::DaaVersion, nullptr, 20, version);
  const DaaHeader header = ParseHeader(raw);
  if (int32_t rc = CheckHeader(raw, header)) return rc;

  // A first file of any other size than the header gives is the first of
  // several volumes.
  if (static_cast<uint64_t>(size) != header.fileSize) {
    if (int32_t rc = MarkSplit()) return rc;
  }
  VecPtr<uint8_t> table;
  const uint32_t tableLength = header.chunkDataOffset - header.chunkTableOffset;
  DaaDescriptors descriptors;
  if (int32_t rc = ReadTables(window, header, static_cast<uint64_t>(size), tableLength, descriptors, table)) {
    if (rc == ERROR_BREAK) UpdateProgress(window, 100, 100);
    return rc;
  }
  if (static_cast<uint64_t>(size) != header.fileSize && !descriptors.split)
    NoteSplitBySize(size, static_cast<int64_t>(header.fileSize));
  // A protected image: the probe checked the password before the output
  // was made; the cipher it kept must open this image's key.
  const bool encrypted = descriptors.encrypted;
  if (encrypted && descriptors.method != 0) return StatusError(DaaStatus::UnsupportedEncryption, kInDescriptors);
  if (encrypted) {
    if (int32_t rc = CipherFor(descriptors)) return rc;
  }
  // Bytes after the last whole entry are ignored. Each chunk fills its
  // chunk size, the last the rest of the ISO the header gives.
  DaaChunkList list;
  const DaaStatus planned = PlanDaa100Chunks({table.get(), tableLength}, header.chunkSize, header.isoSize, list);
  if (planned == DaaStatus::NoMemory) return ERROR_NO_FREE_STORE;
  if (planned != DaaStatus::Ok) {
    return RefuseArchive(ERROR_OBJECT_WRONG_TYPE, ArchiveFault::DaaIsoSize, nullptr, 40,
                         static_cast<unsigned long long>(header.isoSize), tableLength / 3);
  }
  const Daa110Header plain{};  // raw deflate with the usual numbering
  const ChunkTable chunks{list.chunks.get(), list.count, header.chunkDataOffset, true};
  const DaaWorkContext context{&plain, list.chunks.get(), encrypted ? &Prepared.cipher : nullptr};
  return ConvertChunks(window, output, chunks, context);
}
