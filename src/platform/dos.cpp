#include "platform/dos.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "platform/faults.h"

namespace {

// Large enough that a sector loop costs one system call per many sectors,
// small enough that a handful of handles stay cheap.
constexpr uint32_t kBufferSize = 256 * 1024;

thread_local int32_t lastError = 0;
// The errno of the last failure when the system reported it, 0 otherwise:
// kept so the failure can be said in the system's own words.
thread_local int lastErrno = 0;
std::atomic<int32_t> openHandles{0};

int32_t Fail(int32_t code) {
  lastError = code;
  lastErrno = 0;
  return code;
}

}  // namespace

// The write-back hints of one writer (the owner's thread or the helper's):
// the stretch written since the last hint. A hint costs a system call and
// starts the disk on what it covers, so writes that follow each other are
// hinted together once they reach kWriteBackStretch: one per batch of
// small blocks made the helper thread pay a call for every 128 KiB.
struct WriteBackHint {
  int64_t from = -1;  // none pending: -1
  int64_t to = -1;
};
constexpr int64_t kWriteBackStretch = 4 << 20;

struct FileHandle {
  int fd = -1;
  bool writable = false;
  int64_t position = 0;

  // Read-ahead: bytes [readStart, readStart + readLength) of the file.
  std::unique_ptr<uint8_t[]> readBuffer;
  int64_t readStart = 0;
  uint32_t readLength = 0;

  // Write-behind: bytes to go to [writeStart, writeStart + writeLength).
  std::unique_ptr<uint8_t[]> writeBuffer;
  int64_t writeStart = 0;
  uint32_t writeLength = 0;

  // Pieces of the caller's memory written by reference, to go to
  // [pieceStart, pieceStart + pieceLength) in one gathered write. At most one
  // of the two kinds of pending write is non-empty at a time.
  std::unique_ptr<iovec[]> pieces;
  uint32_t pieceCount = 0;
  int64_t pieceStart = 0;
  uint64_t pieceLength = 0;

  // The helper thread of FlushInBackground, started on its first use.
  std::unique_ptr<struct BackgroundWriter> background;

  // A failure met by FlushKeepingFailure, reported by the next Flush.
  int32_t keptError = 0;

  // A handle of OpenDiscard: writes go to /dev/null, and the size is the
  // end of the furthest write (or the last SetFileSize).
  bool discard = false;
  int64_t discardEnd = 0;

  // A handle of OpenStandardOutput: writes go out in order, with writev.
  bool sequential = false;

  // A handle of OpenStream: reads come from the source, not from fd (-1).
  bool fromStream = false;
  StreamSource source{};

  // A new file made to be synced (MODE_EXCLUSIVE): the kernel is asked to
  // start writing each range out as soon as it is written, so the sync at
  // the end waits for the last stretch only, not for the whole file.
  bool writeBack = false;
  WriteBackHint writeBackHint;  // the owner's own; the helper thread keeps its own

  // A new file (MODE_EXCLUSIVE) is written sparse: a whole page of zeros
  // that lands where nothing was written before is left out, as the file
  // already reads as zeros there, and the file takes its full size at the
  // next Flush. dataEnd is the end of the furthest write (or the size
  // SetFileSize gave), past which the file holds nothing but zeros;
  // writtenEnd is the end of the furthest bytes the owner handed to the
  // file system itself (the helper thread keeps its own), and the file's
  // size at least that.
  bool sparse = false;
  int64_t dataEnd = 0;
  int64_t writtenEnd = 0;
  // Where the pending copied or referenced bytes may leave out zero pages:
  // from dataEnd as it was when their run began.
  int64_t writeSkipFrom = INT64_MAX;
  int64_t pieceSkipFrom = INT64_MAX;
  // A write the file system refused: the file keeps the size it has, so a
  // partial output never looks longer than what reached it.
  bool writeFailed = false;
  // A write that failed, refused by the file system or by a fault a test
  // injected: what WriteFailed tells the engine.
  bool failedWrite = false;

  // SetWriteLimit: no write or size may reach past limit bytes.
  int64_t limit = INT64_MAX;
  bool limitReached = false;
};

// Runs of pieces handed to a helper thread, written while the owner of the
// handle goes on. Runs reach the file in the order handed, and at most
// kRunsInFlight wait at a time.
constexpr uint32_t kRunsInFlight = kBackgroundRuns;

struct BackgroundRun {
  std::unique_ptr<iovec[]> pieces;
  uint32_t count = 0;
  int64_t start = 0;
  uint64_t length = 0;
  int64_t skipFrom = INT64_MAX;  // zero pages from here on are left out
};

struct BackgroundWriter {
  std::mutex mutex;
  std::condition_variable changed;
  std::thread thread;
  BackgroundRun runs[kRunsInFlight];  // run k sits in runs[k % kRunsInFlight]
  uint64_t handed = 0;                // runs handed over
  uint64_t written = 0;               // runs written (or failed)
  bool quit = false;
  int32_t error = 0;       // the first failure, reported by the next wait
  int64_t writtenEnd = 0;  // the end of the furthest bytes the thread wrote
};

namespace {
// Pieces one gathered write takes: the kernel's limit.
constexpr uint32_t kMaxPieces = 1024;

bool BackgroundBusy(FileHandle* file) {
  if (!file->background) return false;
  std::lock_guard<std::mutex> lock(file->background->mutex);
  return file->background->written != file->background->handed;
}

bool WritePending(FileHandle* file) { return file->writeLength > 0 || file->pieceCount > 0 || BackgroundBusy(file); }
}  // namespace

int32_t IoErr() { return lastError; }

int32_t SetIoErr(int32_t code) {
  int32_t old = lastError;
  lastError = code;
  return old;
}

int32_t DosErrorFromErrno(int errnum, bool writing) {
  switch (errnum) {
    case 0: return ERROR_OBJECT_WRONG_TYPE;
    case ENOENT: return ERROR_OBJECT_NOT_FOUND;
    case ENOTDIR: return ERROR_DIR_NOT_FOUND;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EACCES:
    case EPERM: return writing ? ERROR_WRITE_PROTECTED : ERROR_READ_PROTECTED;
    case EISDIR: return ERROR_OBJECT_WRONG_TYPE;
    case EROFS: return ERROR_DISK_WRITE_PROTECTED;
    case EEXIST: return ERROR_OBJECT_EXISTS;
    case ENAMETOOLONG: return ERROR_INVALID_COMPONENT_NAME;
    case ENOMEM: return ERROR_NO_FREE_STORE;
    case EBUSY:
    case ETXTBSY: return ERROR_OBJECT_IN_USE;
    case EFBIG:
    case EOVERFLOW: return ERROR_OBJECT_TOO_LARGE;
    case ELOOP: return ERROR_TOO_MANY_LEVELS;
    case EINVAL:
    case ESPIPE: return ERROR_SEEK_ERROR;
    case ENOSYS:
    case ENOTSUP: return ERROR_NOT_IMPLEMENTED;
    default: return ERROR_OBJECT_WRONG_TYPE;
  }
}

static int32_t FromErrno(bool writing) {
  const int errnum = errno;
  Fail(DosErrorFromErrno(errnum, writing));
  lastErrno = errnum;
  return lastError;
}

const char* SystemErrorText(int32_t code) {
  if (lastErrno != 0 && lastError == code) return std::strerror(lastErrno);
  // A failure the file layer made up itself (an empty name, an injected
  // fault) has no errno: the nearest the system would say, else the
  // AmigaDOS description.
  static const struct {
    int32_t code;
    int errnum;
  } kNearest[] = {{ERROR_OBJECT_NOT_FOUND, ENOENT},    {ERROR_DISK_FULL, ENOSPC},
                  {ERROR_WRITE_PROTECTED, EACCES},     {ERROR_READ_PROTECTED, EACCES},
                  {ERROR_DISK_WRITE_PROTECTED, EROFS}, {ERROR_OBJECT_EXISTS, EEXIST},
                  {ERROR_OBJECT_TOO_LARGE, EFBIG},     {ERROR_DIR_NOT_FOUND, ENOTDIR},
                  {ERROR_NO_FREE_STORE, ENOMEM}};
  for (const auto& n : kNearest)
    if (n.code == code) return std::strerror(n.errnum);
  const char* text = DosErrorText(code);
  return text != nullptr ? text : "unknown error";
}

static int32_t InjectedError() {
  int32_t code = FaultError();
  return Fail(code ? code : ERROR_OBJECT_WRONG_TYPE);
}

// The handle of OpenStandardOutput, while one is open: its descriptor (-1
// for none) and the bytes sent through it so far. A pipe has no positions:
// its bytes go out in order, so a write must start where the last one
// ended (a gap is sent as zeros, which is what a file reads there), and one
// that would go back is refused.
static std::atomic<int> sequentialFd{-1};
static std::atomic<int64_t> sequentialSent{0};

// A new handle that owns the descriptor fd; null, with fd closed, when
// there is no memory for it.
static FileHandle* HandleOf(int fd) {
  auto* file = new (std::nothrow) FileHandle;
  if (file == nullptr) {
    ::close(fd);
    Fail(ERROR_NO_FREE_STORE);
    return nullptr;
  }
  file->fd = fd;
  return file;
}

FileHandle* Open(const char* name, int32_t mode) {
  if (name == nullptr || *name == '\0') {
    Fail(ERROR_OBJECT_NOT_FOUND);
    return nullptr;
  }
  if (FaultHit(FaultKind::Open)) {
    InjectedError();
    return nullptr;
  }
  const bool writing = mode == MODE_NEWFILE || mode == MODE_EXCLUSIVE;
  // O_NONBLOCK keeps the open of a FIFO or a device from waiting; only a
  // regular file is kept, and it is switched back to blocking reads.
  int flags = mode == MODE_NEWFILE     ? (O_WRONLY | O_CREAT | O_TRUNC)
              : mode == MODE_EXCLUSIVE ? (O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW)
                                       : (O_RDONLY | O_NONBLOCK);
  int fd = ::open(name, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    FromErrno(writing);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    FromErrno(writing);
    ::close(fd);
    return nullptr;
  }
  const bool usable = mode == MODE_OLDFILE ? S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode);
  if (!usable || (mode == MODE_OLDFILE && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
    ::close(fd);
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return nullptr;
  }
  FileHandle* file = HandleOf(fd);
  if (file == nullptr) return nullptr;
  file->writable = writing;
  file->writeBack = mode == MODE_EXCLUSIVE;
  file->sparse = mode == MODE_EXCLUSIVE;
  ++openHandles;
  lastError = 0;
  return file;
}

FileHandle* OpenStream(const StreamSource& source) {
  auto* file = new (std::nothrow) FileHandle;
  if (file == nullptr) {
    Fail(ERROR_NO_FREE_STORE);
    return nullptr;
  }
  file->fromStream = true;
  file->source = source;
  ++openHandles;
  lastError = 0;
  return file;
}

FileHandle* OpenStandardOutput() {
  if (sequentialFd.load() >= 0) {
    Fail(ERROR_OBJECT_IN_USE);
    return nullptr;
  }
  // A descriptor of its own, so that Close leaves standard output open.
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    FromErrno(true);
    return nullptr;
  }
  FileHandle* file = HandleOf(fd);
  if (file == nullptr) return nullptr;
  file->writable = true;
  file->sequential = true;
  sequentialSent = 0;
  sequentialFd = fd;
  ++openHandles;
  lastError = 0;
  return file;
}

FileHandle* OpenDiscard() {
  FileHandle* file = Open("/dev/null", MODE_NEWFILE);
  if (file != nullptr) file->discard = true;
  return file;
}

int32_t OpenHandleCount() { return openHandles.load(); }

// Asks the kernel to start writing [offset, offset + length) to the disk
// without waiting for it; a hint only, so a refusal changes nothing.
static void StartWriteBack(int fd, int64_t offset, int64_t length) {
  if (length > 0) ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

static void HintWriteBack(int fd, WriteBackHint& hint, int64_t from, int64_t to) {
  if (hint.from >= 0 && from != hint.to) {  // not where the pending stretch ends: that one goes first
    StartWriteBack(fd, hint.from, hint.to - hint.from);
    hint.from = -1;
  }
  if (hint.from < 0) hint.from = from;
  hint.to = to;
  if (hint.to - hint.from >= kWriteBackStretch) {
    StartWriteBack(fd, hint.from, hint.to - hint.from);
    hint.from = -1;
  }
}

// Sparse writing works in pages of this size, aligned in the file: the
// block of most file systems, so a page left out is a block never
// allocated.
constexpr int64_t kZeroPage = 4096;
// A run of zero pages is left out only when it is this long: a shorter
// hole splits the write around it into two for little gain, and the file
// system's extents with it, which cost more than the blocks they save.
constexpr int64_t kMinHole = 64 * 1024;

// True when the length bytes at p are all zeros. Real data seldom starts a
// page with eight zero bytes, so the first load tells most pages apart.
static bool IsZeroBytes(const uint8_t* p, size_t length) {
  size_t at = 0;
  if (length >= 8) {
    uint64_t first;
    std::memcpy(&first, p, sizeof first);
    if (first != 0) return false;
  }
  for (; at + 64 <= length; at += 64) {
    uint64_t w[8];
    std::memcpy(w, p + at, sizeof w);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) != 0) return false;
  }
  for (; at < length; ++at)
    if (p[at] != 0) return false;
  return true;
}

// Sends count bytes of zeros to the sequential descriptor. 0 or an error
// number.
static int32_t SendZeros(int fd, int64_t count) {
  static const uint8_t kZeros[65536] = {};
  while (count > 0) {
    const ssize_t n = ::write(fd, kZeros, static_cast<size_t>(std::min<int64_t>(count, sizeof kZeros)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return DosErrorFromErrno(errno, true);
    if (n == 0) return ERROR_DISK_FULL;
    count -= n;
    sequentialSent += n;
  }
  return 0;
}

// Where a write to the sequential descriptor starts: at offset, once the
// gap before it went out as zeros. 0, or ERROR_SEEK_ERROR for a write
// behind what was sent, which no pipe can take back.
static int32_t SequentialStart(int fd, int64_t offset) {
  const int64_t sent = sequentialSent.load();
  if (offset < sent) return ERROR_SEEK_ERROR;
  return SendZeros(fd, offset - sent);
}
// A place in a list of pieces laid end to end: piece i, byte off of it.
struct PieceCursor {
  const iovec* piece;
  uint32_t count;
  uint32_t i = 0;
  size_t off = 0;
  // Moves n bytes on, handing each stretch of a piece passed to visit
  // (data, length), which may stop the move by returning false; false then.
  template <typename Visit>
  bool Move(uint64_t n, Visit visit) {
    while (n > 0 && i < count) {
      const size_t left = piece[i].iov_len - off;
      const auto take = static_cast<size_t>(std::min<uint64_t>(n, left));
      if (take > 0 && !visit(static_cast<uint8_t*>(piece[i].iov_base) + off, take)) return false;
      n -= take;
      off += take;
      if (off == piece[i].iov_len) {
        ++i;
        off = 0;
      }
    }
    return true;
  }
};

// Writes count pieces at offset with as few gathered writes as the kernel
// allows, retrying after a partial one. Returns 0 or an error number.
static int32_t WriteGathered(int fd, iovec* piece, uint32_t count, int64_t offset) {
  const bool sequential = fd == sequentialFd.load();
  if (sequential)
    if (int32_t code = SequentialStart(fd, offset)) return code;
  while (count > 0) {
    const int pieces = static_cast<int>(std::min(count, kMaxPieces));
    ssize_t n = sequential ? ::writev(fd, piece, pieces) : ::pwritev(fd, piece, pieces, offset);
    if (sequential && n > 0) sequentialSent += n;
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno, true);
    }
    if (n == 0) return ERROR_DISK_FULL;
    offset += n;
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= piece->iov_len) {
      done -= piece->iov_len;
      ++piece;
      --count;
    }
    if (count > 0) {
      piece->iov_base = static_cast<uint8_t*>(piece->iov_base) + done;
      piece->iov_len -= done;
    }
  }
  return 0;
}

// Writes count pieces laid end to end at offset. Each run of whole zero
// pages at or past skipFrom (where the new file holds nothing yet, so it
// reads as zeros already) of at least kMinHole bytes, counted across the
// pieces, is left out: the bytes before it go out, and the writing goes on
// past it, a hole in place of the write. Raises end to the end of the last
// bytes written. Returns 0 or an error number; the last error is left
// alone, as a helper thread calls it too.
static int32_t WritePieces(int fd, const iovec* piece, uint32_t count, int64_t offset, int64_t skipFrom,
                           WriteBackHint* writeBack, int64_t& end) {
  // The stretch of pieces between two holes, written with one gathered
  // write (or several, past the kernel's limit).
  iovec stretch[kMaxPieces];
  uint32_t used = 0;
  int64_t stretchStart = offset;
  int64_t at = offset;       // the file offset of the next byte, written or left out
  int64_t writtenFrom = -1;  // the first byte written, for the one write-back hint at the end
  int32_t code = 0;
  auto writeStretch = [&]() -> int32_t {
    if (used == 0) return 0;
    if (int32_t failed = WriteGathered(fd, stretch, used, stretchStart)) return failed;
    if (writtenFrom < 0) writtenFrom = stretchStart;
    end = std::max(end, at);
    used = 0;
    return 0;
  };
  auto add = [&](uint8_t* data, size_t length) {
    if (used == kMaxPieces) code = writeStretch();
    if (code != 0) return false;
    if (used == 0) stretchStart = at;
    stretch[used++] = {data, length};
    at += static_cast<int64_t>(length);
    return true;
  };
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) total += piece[k].iov_len;
  const int64_t stop = offset + static_cast<int64_t>(total);
  PieceCursor scan{piece, count};  // the pages looked at
  PieceCursor out{piece, count};   // the bytes added or left out, at `at`
  // Adds the bytes up to holeStart, then leaves out the run up to holeEnd.
  auto leaveOut = [&](int64_t holeStart, int64_t holeEnd) -> int32_t {
    if (!out.Move(static_cast<uint64_t>(holeStart - at), add)) return code;
    if (int32_t failed = writeStretch()) return failed;
    out.Move(static_cast<uint64_t>(holeEnd - holeStart), [](uint8_t*, size_t) { return true; });
    at = holeEnd;
    return 0;
  };
  const int64_t first = std::max(offset, skipFrom);
  if (first < stop) {
    int64_t page = (first + kZeroPage - 1) / kZeroPage * kZeroPage;
    scan.Move(static_cast<uint64_t>(std::min(page, stop) - offset), [](uint8_t*, size_t) { return true; });
    int64_t run = -1;  // where the zero pages before page began, or -1
    for (; page + kZeroPage <= stop; page += kZeroPage) {
      bool zero = true;
      scan.Move(kZeroPage, [&zero](uint8_t* data, size_t length) {
        zero = zero && IsZeroBytes(data, length);
        return true;
      });
      if (zero) {
        if (run < 0) run = page;
        continue;
      }
      if (run >= 0 && page - run >= kMinHole)
        if (int32_t failed = leaveOut(run, page)) return failed;
      run = -1;
    }
    if (run >= 0 && page - run >= kMinHole)
      if (int32_t failed = leaveOut(run, page)) return failed;
  }
  if (!out.Move(static_cast<uint64_t>(stop - at), add)) return code;
  if (int32_t failed = writeStretch()) return failed;
  // One hint over everything this call wrote, holes and all (a hole has no
  // page to write back): one per stretch made a data-rich image with many
  // zero runs pay a system call for each.
  if (writeBack != nullptr && writtenFrom >= 0) HintWriteBack(fd, *writeBack, writtenFrom, at);
  return 0;
}

// The owner's hints, for a file written back as it goes; null otherwise.
static WriteBackHint* WriteBackOf(FileHandle* file) { return file->writeBack ? &file->writeBackHint : nullptr; }

// Writes all of [data, data + length) at offset, zero pages at or past
// skipFrom left out; false with IoErr set when the file system refuses or
// takes less.
static bool WriteFully(FileHandle* file, const uint8_t* data, uint32_t length, int64_t offset, int64_t skipFrom) {
  const iovec one{const_cast<uint8_t*>(data), length};
  if (int32_t code = WritePieces(file->fd, &one, 1, offset, skipFrom, WriteBackOf(file), file->writtenEnd)) {
    file->writeFailed = true;
    file->failedWrite = true;
    Fail(code);
    return false;
  }
  return true;
}

// Where a run of writes that starts at the handle's position may leave out
// zero pages: from the end of everything written before, for a sparse
// file; nowhere for any other.
static int64_t FreshFrom(const FileHandle* file) {
  return file->sparse ? std::max(file->dataEnd, file->position) : INT64_MAX;
}

static bool FlushPieces(FileHandle* file) {
  const uint32_t count = file->pieceCount;
  file->pieceCount = 0;
  file->pieceLength = 0;
  if (int32_t code = WritePieces(file->fd, file->pieces.get(), count, file->pieceStart, file->pieceSkipFrom,
                                 WriteBackOf(file), file->writtenEnd)) {
    file->writeFailed = true;
    file->failedWrite = true;
    Fail(code);
    return false;
  }
  return true;
}

// Gathers the pending runs that follow each other in the file, from the
// oldest, into one list of at most kMaxPieces pieces; empty runs are taken
// along with the others. Returns how many runs it took (at least one).
static uint64_t GatherRuns(const BackgroundWriter& writer, iovec* gathered, uint32_t& count, int64_t& start,
                           int64_t& skipFrom) {
  start = 0;
  count = 0;
  skipFrom = INT64_MAX;
  int64_t end = 0;
  uint64_t taken = 0;
  for (uint64_t k = writer.written; k < writer.handed; ++k, ++taken) {
    const BackgroundRun& run = writer.runs[k % kRunsInFlight];
    if (run.count == 0) continue;
    if (count == 0) {
      // Runs that follow each other leave out zero pages from where the
      // first may: each later one starts where the one before it ends, so
      // nothing past that was written before.
      start = end = run.start;
      skipFrom = run.skipFrom;
    } else if (run.start != end || count + run.count > kMaxPieces) {
      break;
    }
    std::copy(run.pieces.get(), run.pieces.get() + run.count, gathered + count);
    count += run.count;
    end += static_cast<int64_t>(run.length);
  }
  return taken;
}

// Writes the runs in the order handed, those that follow each other in the
// file with one gathered write, so a writer that falls behind catches up
// with fewer, larger writes.
static void BackgroundLoop(BackgroundWriter* writer, int fd, bool writeBack) {
  std::unique_ptr<iovec[]> gathered(new (std::nothrow) iovec[kMaxPieces]);
  WriteBackHint hint;  // this thread's own
  std::unique_lock<std::mutex> lock(writer->mutex);
  for (;;) {
    writer->changed.wait(lock, [writer] { return writer->written != writer->handed || writer->quit; });
    if (writer->written == writer->handed) return;
    uint64_t taken = 1;
    BackgroundRun& run = writer->runs[writer->written % kRunsInFlight];
    iovec* pieces = run.pieces.get();
    uint32_t count = run.count;
    int64_t start = run.start;
    int64_t skipFrom = run.skipFrom;
    if (gathered) {
      taken = GatherRuns(*writer, gathered.get(), count, start, skipFrom);
      pieces = gathered.get();
    }
    int64_t end = writer->writtenEnd;
    lock.unlock();
    const int32_t code = WritePieces(fd, pieces, count, start, skipFrom, writeBack ? &hint : nullptr, end);
    lock.lock();
    writer->writtenEnd = end;
    if (code != 0 && writer->error == 0) writer->error = code;
    writer->written += taken;
    writer->changed.notify_all();
  }
}

// Waits until at most `left` runs handed to the helper thread are not yet
// written; false (with the last error set) when a run failed since the last
// wait.
static bool WaitBackground(FileHandle* file, uint32_t left = 0) {
  if (!file->background) return true;
  BackgroundWriter& writer = *file->background;
  std::unique_lock<std::mutex> lock(writer.mutex);
  writer.changed.wait(lock, [&writer, left] { return writer.handed - writer.written <= left; });
  if (writer.error == 0) return true;
  file->writeFailed = true;
  file->failedWrite = true;
  Fail(writer.error);
  writer.error = 0;
  return false;
}

static void StopBackground(FileHandle* file) {
  if (!file->background) return;
  {
    std::lock_guard<std::mutex> lock(file->background->mutex);
    file->background->quit = true;
  }
  file->background->changed.notify_all();
  file->background->thread.join();
  file->background.reset();
}

// Flush but for the size of a sparse file: what a write that needs the
// pending bytes out of its way calls.
static bool FlushWrites(FileHandle* file) {
  if (file == nullptr) return false;
  // Everything pending goes out even after a failure, so that no reference
  // to the caller's memory outlives this call; the first failure is the one
  // reported.
  bool ok = WaitBackground(file);
  int32_t error = ok ? 0 : lastError;
  if (ok && file->keptError != 0) {
    ok = false;
    error = file->keptError;
  }
  file->keptError = 0;
  if (file->pieceCount > 0 && !FlushPieces(file) && ok) {
    ok = false;
    error = lastError;
  }
  if (file->writeLength > 0) {
    uint32_t length = file->writeLength;
    file->writeLength = 0;
    if (!WriteFully(file, file->writeBuffer.get(), length, file->writeStart, file->writeSkipFrom) && ok) {
      ok = false;
      error = lastError;
    }
  }
  lastError = error;
  return ok;
}

// Gives a sparse file whose last pages were left out the size of the data
// written to it (the file system has it end after its last bytes written).
// A file written everywhere is left as it is, without a system call, and
// so is one that a write failed on.
static bool CoverLeftOutTail(FileHandle* file) {
  if (!file->sparse || file->writeFailed) return true;
  int64_t written = file->writtenEnd;
  if (file->background) {
    std::lock_guard<std::mutex> lock(file->background->mutex);
    written = std::max(written, file->background->writtenEnd);
  }
  if (file->dataEnd <= written) return true;
  while (::ftruncate(file->fd, file->dataEnd) != 0) {
    if (errno == EINTR) continue;
    FromErrno(true);
    return false;
  }
  file->writtenEnd = file->dataEnd;
  return true;
}

bool Flush(FileHandle* file) {
  if (!FlushWrites(file)) return false;
  if (!CoverLeftOutTail(file)) return false;
  lastError = 0;
  return true;
}

void FlushKeepingFailure(FileHandle* file) {
  if (file != nullptr && !Flush(file)) file->keptError = lastError;
}

bool Close(FileHandle* file) {
  if (file == nullptr) return true;
  bool ok = Flush(file);
  int32_t error = lastError;
  StopBackground(file);
  if (file->sequential) sequentialFd = -1;
  if (file->fd >= 0) ::close(file->fd);
  delete file;
  --openHandles;
  lastError = ok ? 0 : error;
  return ok;
}

// Reads from the file system into dest, retrying short reads until length
// bytes arrived or the file ended. Returns the count, or -1.
static int64_t ReadFully(FileHandle* file, uint8_t* dest, uint32_t length, int64_t offset) {
  int64_t total = 0;
  while (length > 0 && file->fromStream) {
    const int64_t n = file->source.readAt(file->source.context, dest, length, offset);
    if (n < 0) return -1;
    if (n == 0) break;
    dest += n;
    length -= static_cast<uint32_t>(n);
    offset += n;
    total += n;
  }
  if (file->fromStream) return total;
  while (length > 0) {
    ssize_t n = ::pread(file->fd, dest, length, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      FromErrno(false);
      return -1;
    }
    if (n == 0) break;
    dest += n;
    length -= static_cast<uint32_t>(n);
    offset += n;
    total += n;
  }
  return total;
}

// What every read meets before its bytes: its arguments checked (valid)
// and the faults a test injects. False, with IoErr set, when the read fails
// at once; an injected short read halves length.
static bool StartRead(bool valid, int32_t& length) {
  if (!valid) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return false;
  }
  if (FaultHit(FaultKind::Read)) {
    InjectedError();
    return false;
  }
  if (FaultShortRead() && length > 1) length /= 2;
  return true;
}

int32_t Read(FileHandle* file, void* buffer, int32_t length) {
  if (!StartRead(file != nullptr && length >= 0, length)) return -1;
  if (WritePending(file) && !Flush(file)) return -1;

  auto* dest = static_cast<uint8_t*>(buffer);
  uint32_t wanted = static_cast<uint32_t>(length);
  int64_t done = 0;
  while (wanted > 0) {
    // Serve what the read-ahead buffer holds at the position.
    if (file->readLength > 0 && file->position >= file->readStart &&
        file->position < file->readStart + file->readLength) {
      uint32_t offset = static_cast<uint32_t>(file->position - file->readStart);
      uint32_t n = std::min(wanted, file->readLength - offset);
      std::memcpy(dest, file->readBuffer.get() + offset, n);
      dest += n;
      wanted -= n;
      done += n;
      file->position += n;
      continue;
    }
    if (wanted >= kBufferSize) {
      int64_t n = ReadFully(file, dest, wanted, file->position);
      if (n < 0) return -1;
      done += n;
      file->position += n;
      break;
    }
    if (!file->readBuffer) {
      file->readBuffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
      if (!file->readBuffer) {
        Fail(ERROR_NO_FREE_STORE);
        return -1;
      }
    }
    int64_t n = ReadFully(file, file->readBuffer.get(), kBufferSize, file->position);
    if (n < 0) {
      file->readLength = 0;
      return -1;
    }
    file->readStart = file->position;
    file->readLength = static_cast<uint32_t>(n);
    if (n == 0) break;  // end of file
  }
  lastError = 0;
  return static_cast<int32_t>(done);
}

int32_t ReadAtPosition(FileHandle* file, int64_t position, void* buffer, int32_t length) {
  if (!StartRead(file != nullptr && length >= 0 && position >= 0, length)) return -1;
  // pread never moves the descriptor's offset, and nothing of the handle's
  // own is touched: ReadFully only reads it.
  const int64_t n = ReadFully(file, static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length), position);
  if (n < 0) return -1;
  lastError = 0;
  return static_cast<int32_t>(n);
}

// ReadRecords for a stream: the same results, record by record.
static int32_t ReadStreamRecords(FileHandle* file, uint8_t* dest, uint32_t count, uint32_t before, uint32_t size,
                                 uint32_t after, uint8_t* skipped) {
  uint32_t whole = 0;
  for (; whole < count; ++whole) {
    int64_t at = file->position;
    if (before > 0) {
      const int64_t n = ReadFully(file, skipped, before, at);
      if (n < 0) return -1;
      if (n < static_cast<int64_t>(before)) break;
      at += before;
    }
    const int64_t n = ReadFully(file, dest + uint64_t{whole} * size, size, at);
    if (n < 0) return -1;
    if (n < static_cast<int64_t>(size)) break;
    at += size;
    if (after > 0) {
      // The trailing skip of the last record may run past the end.
      if (ReadFully(file, skipped, after, at) < 0) return -1;
    }
    file->position = at + after;
  }
  lastError = 0;
  return static_cast<int32_t>(whole);
}

bool ReadExactly(FileHandle* file, void* buffer, uint64_t length) {
  // Read takes a signed 32-bit count; longer reads go in pieces.
  constexpr uint64_t kLargestRead = uint64_t{1} << 30;
  auto* dest = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const auto want = static_cast<int32_t>(std::min(length, kLargestRead));
    if (Read(file, dest, want) != want) return false;
    dest += want;
    length -= static_cast<uint64_t>(want);
  }
  return true;
}

int32_t ReadRecords(FileHandle* file, uint8_t* dest, uint32_t count, uint32_t before, uint32_t size, uint32_t after) {
  if (file == nullptr || before > kMaxRecordSkip || after > kMaxRecordSkip || size == 0) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return -1;
  }
  if (FaultHit(FaultKind::Read)) {
    InjectedError();
    return -1;
  }
  if (WritePending(file) && !Flush(file)) return -1;
  // Skipped bytes all land in one scratch area; only the taken ones matter.
  static thread_local uint8_t skipped[kMaxRecordSkip];
  if (file->fromStream) return ReadStreamRecords(file, dest, count, before, size, after, skipped);
  constexpr uint32_t kMaxRecords = 1020 / 3;  // the kernel takes at most 1024 pieces per call
  count = std::min(count, kMaxRecords);
  if (FaultShortRead() && count > 1) count /= 2;
  iovec pieces[3 * kMaxRecords];
  int used = 0;
  for (uint32_t r = 0; r < count; ++r) {
    if (before > 0) pieces[used++] = {skipped, before};
    pieces[used++] = {dest + uint64_t{r} * size, size};
    if (after > 0) pieces[used++] = {skipped, after};
  }
  ssize_t n;
  do {
    n = ::preadv(file->fd, pieces, used, file->position);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    FromErrno(false);
    return -1;
  }
  const uint64_t stride = uint64_t{before} + size + after;
  const uint64_t got = static_cast<uint64_t>(n);
  uint64_t whole = got >= uint64_t{before} + size ? (got - before - size) / stride + 1 : 0;
  whole = std::min<uint64_t>(whole, count);
  file->position += static_cast<int64_t>(whole * stride);
  lastError = 0;
  return static_cast<int32_t>(whole);
}

uint32_t FRead(FileHandle* file, void* buffer, uint32_t blockLength, uint32_t blocks) {
  if (blockLength == 0 || blocks == 0) return 0;
  uint64_t total = static_cast<uint64_t>(blockLength) * blocks;
  if (total > INT32_MAX) {
    Fail(ERROR_OBJECT_TOO_LARGE);
    return 0;
  }
  int64_t start = GetFilePosition(file);
  int32_t n = Read(file, buffer, static_cast<int32_t>(total));
  if (n < 0) return 0;
  uint32_t whole = static_cast<uint32_t>(n) / blockLength;
  // Leave the position just after the last whole block, as a block read does.
  file->position = start + static_cast<int64_t>(whole) * blockLength;
  return whole;
}

// SetWriteLimit's refusal: the write fails, and the handle remembers why.
static bool PastLimit(FileHandle* file, int64_t end) {
  if (end <= file->limit) return false;
  file->limitReached = true;
  Fail(ERROR_OBJECT_TOO_LARGE);
  return true;
}

// Write's copy into the write-behind buffer (or, for a large write with
// nothing pending, straight to the file).
static bool WriteCopied(FileHandle* file, const uint8_t* data, uint32_t count) {
  if ((file->pieceCount > 0 || BackgroundBusy(file)) && !FlushWrites(file)) return false;

  // A write that does not continue the pending run starts a new one.
  if (file->writeLength > 0 && file->position != file->writeStart + file->writeLength) {
    if (!FlushWrites(file)) return false;
  }
  if (file->writeLength == 0 && count >= kBufferSize) {
    if (!WriteFully(file, data, count, file->position, FreshFrom(file))) return false;
    file->position += count;
    return true;
  }
  if (!file->writeBuffer) {
    file->writeBuffer.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!file->writeBuffer) {
      Fail(ERROR_NO_FREE_STORE);
      return false;
    }
  }
  while (count > 0) {
    if (file->writeLength == 0) {
      file->writeStart = file->position;
      file->writeSkipFrom = FreshFrom(file);
    }
    uint32_t n = std::min(count, kBufferSize - file->writeLength);
    std::memcpy(file->writeBuffer.get() + file->writeLength, data, n);
    file->writeLength += n;
    file->position += n;
    data += n;
    count -= n;
    if (file->writeLength == kBufferSize && !FlushWrites(file)) return false;
  }
  return true;
}

// What every write checks and notes before its bytes go anywhere: a
// handle open for writing, an injected fault, a position that stays in
// 64 bits and within the handle's limit; then whatever was read ahead may be
// stale, and a discarding handle grows. False with IoErr set.
static bool StartWrite(FileHandle* file, int32_t length) {
  if (file == nullptr || length < 0 || !file->writable) {
    Fail(file != nullptr && !file->writable ? ERROR_WRITE_PROTECTED : ERROR_OBJECT_WRONG_TYPE);
    return false;
  }
  if (FaultHit(FaultKind::Write)) {
    file->failedWrite = true;
    InjectedError();
    return false;
  }
  if (length > 0 && file->position > INT64_MAX - length) {
    Fail(ERROR_SEEK_ERROR);
    return false;
  }
  if (PastLimit(file, file->position + length)) return false;
  file->readLength = 0;
  if (file->discard) file->discardEnd = std::max(file->discardEnd, file->position + length);
  return true;
}

int32_t Write(FileHandle* file, const void* buffer, int32_t length) {
  if (!StartWrite(file, length)) return -1;
  const int64_t start = file->position;
  const bool ok = WriteCopied(file, static_cast<const uint8_t*>(buffer), static_cast<uint32_t>(length));
  // Moved on a failure too: whatever part of the write reached the file,
  // no later write may take those bytes for a page never written.
  file->dataEnd = std::max(file->dataEnd, start + length);
  if (!ok) return -1;
  lastError = 0;
  return length;
}

int32_t WriteByReference(FileHandle* file, const void* buffer, int32_t length) {
  if (!StartWrite(file, length)) return -1;
  if (file->writeLength > 0 && !FlushWrites(file)) return -1;
  // A piece that does not continue the pending run, or one past the
  // kernel's limit, starts a new run.
  if (file->pieceCount > 0 && (file->position != file->pieceStart + static_cast<int64_t>(file->pieceLength) ||
                               file->pieceCount == kMaxPieces)) {
    if (!FlushWrites(file)) return -1;
  }
  if (length == 0) {
    lastError = 0;
    return 0;
  }
  if (!file->pieces) {
    file->pieces.reset(new (std::nothrow) iovec[kMaxPieces]);
    if (!file->pieces) {
      Fail(ERROR_NO_FREE_STORE);
      return -1;
    }
  }
  auto* data = static_cast<uint8_t*>(const_cast<void*>(buffer));
  const auto count = static_cast<size_t>(length);
  if (file->pieceCount == 0) {
    file->pieceStart = file->position;
    file->pieceSkipFrom = FreshFrom(file);
  }
  iovec* last = file->pieceCount > 0 ? &file->pieces[file->pieceCount - 1] : nullptr;
  if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == data)
    last->iov_len += count;  // the caller's memory continues the last piece
  else
    file->pieces[file->pieceCount++] = {data, count};
  file->pieceLength += count;
  file->position += length;
  file->dataEnd = std::max(file->dataEnd, file->position);
  lastError = 0;
  return length;
}

bool FlushInBackground(FileHandle* file) {
  if (file == nullptr) return false;
  if (file->writeLength > 0 && !FlushWrites(file)) return false;  // copied bytes go out at once
  if (!file->background) {
    auto writer = std::unique_ptr<BackgroundWriter>(new (std::nothrow) BackgroundWriter);
    if (writer) {
      try {
        writer->thread = std::thread(BackgroundLoop, writer.get(), file->fd, file->writeBack);
        file->background = std::move(writer);
      } catch (const std::system_error&) {
      }
    }
    if (!file->background) return FlushWrites(file);  // no helper: write them now
  }
  // Room for this run once the one handed kRunsInFlight runs ago is out.
  if (!WaitBackground(file, kRunsInFlight - 1)) return false;
  // A call with nothing pending still hands a run, an empty one: callers
  // count their calls to know when their bytes are free again, so every
  // call must be one run, or a run of calls with nothing to write would
  // let them reuse bytes that the helper has not yet written.
  BackgroundWriter& writer = *file->background;
  {
    std::lock_guard<std::mutex> lock(writer.mutex);
    BackgroundRun& run = writer.runs[writer.handed % kRunsInFlight];
    if (file->pieceCount > 0)
      std::swap(run.pieces, file->pieces);  // WriteByReference makes a new list when this was empty
    run.count = file->pieceCount;
    run.start = file->pieceStart;
    run.length = file->pieceLength;
    run.skipFrom = file->pieceSkipFrom;
    ++writer.handed;
  }
  writer.changed.notify_all();
  file->pieceCount = 0;
  file->pieceLength = 0;
  lastError = 0;
  return true;
}

int64_t GetFileSize(FileHandle* file) {
  if (file == nullptr) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return -1;
  }
  // Runs the helper thread finishes stay out of the count until it marks
  // them written, which it cannot do while the size is taken: every run is
  // either in the file's size or among the runs still pending.
  std::unique_lock<std::mutex> lock;
  if (file->background) lock = std::unique_lock<std::mutex>(file->background->mutex);
  if (file->fromStream) {
    lastError = 0;
    return file->source.size;
  }
  struct stat st {};
  if (fstat(file->fd, &st) != 0) {
    FromErrno(false);
    return -1;
  }
  int64_t size = file->discard ? file->discardEnd : file->sequential ? sequentialSent.load() : st.st_size;
  // A sparse file whose last pages were left out ends at its data's end.
  if (file->sparse) size = std::max(size, file->dataEnd);
  if (file->writeLength > 0) size = std::max<int64_t>(size, file->writeStart + file->writeLength);
  if (file->pieceCount > 0) size = std::max<int64_t>(size, file->pieceStart + static_cast<int64_t>(file->pieceLength));
  if (file->background) {
    const BackgroundWriter& writer = *file->background;
    for (uint64_t k = writer.written; k < writer.handed; ++k) {
      const BackgroundRun& run = writer.runs[k % kRunsInFlight];
      size = std::max<int64_t>(size, run.start + static_cast<int64_t>(run.length));
    }
  }
  lastError = 0;
  return size;
}

bool SetFileSize(FileHandle* file, int64_t size) {
  if (file == nullptr || !file->writable) {
    Fail(file != nullptr ? ERROR_WRITE_PROTECTED : ERROR_OBJECT_WRONG_TYPE);
    return false;
  }
  if (size < 0) {
    Fail(ERROR_SEEK_ERROR);
    return false;
  }
  // Changing the size is a write as far as failures go.
  if (FaultHit(FaultKind::Write)) {
    InjectedError();
    return false;
  }
  if (PastLimit(file, size)) return false;
  if (!FlushWrites(file)) return false;
  file->readLength = 0;
  if (file->discard) {
    file->discardEnd = size;
    lastError = 0;
    return true;
  }
  // Standard output grows by zeros up to size; it cannot be cut.
  if (file->sequential) {
    if (int32_t code = SequentialStart(file->fd, size)) {
      file->writeFailed = file->failedWrite = true;
      Fail(code);
      return false;
    }
    lastError = 0;
    return true;
  }
  while (::ftruncate(file->fd, size) != 0) {
    if (errno == EINTR) continue;
    FromErrno(true);
    return false;
  }
  // The file now ends at size, and holds nothing past it.
  file->dataEnd = file->writtenEnd = size;
  if (file->background) {
    std::lock_guard<std::mutex> lock(file->background->mutex);
    file->background->writtenEnd = size;
  }
  lastError = 0;
  return true;
}

void SetWriteLimit(FileHandle* file, int64_t limit) {
  if (file != nullptr) file->limit = limit;
}

bool WriteLimitReached(const FileHandle* file) { return file != nullptr && file->limitReached; }

bool ChangeFilePosition(FileHandle* file, int64_t position, int32_t mode) {
  if (file == nullptr) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return false;
  }
  if (FaultHit(FaultKind::Seek)) {
    InjectedError();
    return false;
  }
  int64_t base = 0;
  if (mode == OFFSET_CURRENT) {
    base = file->position;
  } else if (mode == OFFSET_END) {
    base = GetFileSize(file);
    if (base < 0) return false;
  } else if (mode != OFFSET_BEGINNING) {
    Fail(ERROR_SEEK_ERROR);
    return false;
  }
  if ((position > 0 && base > INT64_MAX - position) || base + position < 0) {
    Fail(ERROR_SEEK_ERROR);
    return false;
  }
  file->position = base + position;
  lastError = 0;
  return true;
}

int64_t GetFilePosition(FileHandle* file) {
  if (file == nullptr) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return -1;
  }
  return file->position;
}

FileHandle* DupFileHandle(FileHandle* file) {
  if (file == nullptr) {
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return nullptr;
  }
  if (FaultHit(FaultKind::Open)) {
    InjectedError();
    return nullptr;
  }
  if (file->fromStream) {  // a stream is read once, by one handle
    Fail(ERROR_OBJECT_WRONG_TYPE);
    return nullptr;
  }
  // The new handle must see everything written through the old one.
  if (!Flush(file)) return nullptr;
  int fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    FromErrno(false);
    return nullptr;
  }
  FileHandle* copy = HandleOf(fd);
  if (copy == nullptr) return nullptr;
  copy->writable = false;
  ++openHandles;
  lastError = 0;
  return copy;
}

namespace {
struct ErrorText {
  int32_t code;
  const char* text;
};

// The standard AmigaDOS descriptions of its error numbers.
constexpr ErrorText kErrorTexts[] = {
    {103, "not enough memory available"},
    {105, "process table full"},
    {114, "bad template"},
    {115, "bad number"},
    {116, "required argument missing"},
    {117, "value after keyword missing"},
    {118, "wrong number of arguments"},
    {119, "unmatched quotes"},
    {120, "argument line invalid or too long"},
    {121, "file is not executable"},
    {122, "invalid resident library"},
    {202, "object is in use"},
    {203, "object already exists"},
    {204, "directory not found"},
    {205, "object not found"},
    {206, "invalid window description"},
    {207, "object too large"},
    {209, "packet request type unknown"},
    {210, "object name invalid"},
    {211, "invalid object lock"},
    {212, "object is not of required type"},
    {213, "disk not validated"},
    {214, "disk is write-protected"},
    {215, "rename across devices attempted"},
    {216, "directory not empty"},
    {217, "too many levels"},
    {218, "device (or volume) is not mounted"},
    {219, "seek overflow"},
    {220, "comment is too long"},
    {221, "disk is full"},
    {222, "object is protected from deletion"},
    {223, "file is protected from writing"},
    {224, "file is protected from reading"},
    {225, "not a valid DOS disk"},
    {226, "no disk in drive"},
    {232, "no more entries in directory"},
    {233, "object is soft link"},
    {234, "object is linked"},
    {235, "bad loadfile hunk"},
    {236, "function not implemented"},
    {240, "record not locked"},
    {241, "lock collision"},
    {242, "lock timeout"},
    {243, "unlock error"},
    {303, "buffer overflow"},
    {304, "***Break"},
    {305, "file not executable"},
};
}  // namespace

const char* DosErrorText(int32_t code) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) return e.text;
  return nullptr;
}

int32_t Fault(int32_t code, const char* header, char* buffer, int32_t length) {
  if (buffer == nullptr || length <= 0) return 0;
  char unknown[32];
  const char* text = DosErrorText(code);
  if (text == nullptr) {
    std::snprintf(unknown, sizeof unknown, "Error code %d", static_cast<int>(code));
    text = unknown;
  }
  int n = header != nullptr ? std::snprintf(buffer, static_cast<size_t>(length), "%s: %s", header, text)
                            : std::snprintf(buffer, static_cast<size_t>(length), "%s", text);
  if (n < 0) n = 0;
  return std::min<int32_t>(n, length - 1);
}

bool SyncFile(FileHandle* file) {
  if (!Flush(file)) return false;
  // Standard output is synced where it is a file; a pipe or a terminal
  // holds no bytes to put on a disk.
  struct stat st {};
  if (file->sequential && (fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    lastError = 0;
    return true;
  }
  if (::fsync(file->fd) != 0) {
    FromErrno(true);
    return false;
  }
  lastError = 0;
  return true;
}

namespace {

// The temporary outputs made by CreateFileBeside that have not yet taken a
// name or gone, so that a signal ending the program can still remove them
// (RemoveTemporaryFiles). A slot's name is written only while it is marked
// unused; the handler reads only used slots.
struct TemporarySlot {
  volatile sig_atomic_t used = 0;
  char name[4096] = {};
};
TemporarySlot temporaries[4];
std::mutex temporariesMutex;

void RememberTemporary(const std::string& name) {
  std::lock_guard<std::mutex> lock(temporariesMutex);
  for (TemporarySlot& slot : temporaries)
    if (!slot.used && name.size() < sizeof slot.name) {
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.used = 1;
      return;
    }
}

void ForgetTemporary(const char* name) {
  std::lock_guard<std::mutex> lock(temporariesMutex);
  for (TemporarySlot& slot : temporaries)
    if (slot.used && std::strcmp(slot.name, name) == 0) slot.used = 0;
}

}  // namespace

void RemoveTemporaryFiles() {
  for (TemporarySlot& slot : temporaries)
    if (slot.used) {
      ::unlink(slot.name);
      slot.used = 0;
    }
}

FileHandle* CreateFileBeside(const char* finalName, std::string& tempName) {
  const char* slash = std::strrchr(finalName, '/');
  const std::string folder(finalName, slash != nullptr ? static_cast<size_t>(slash - finalName + 1) : 0);
  const std::string base = "." + std::string(slash != nullptr ? slash + 1 : finalName) + ".vellumix-";
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Names are drawn from the clock, the process and a counter; a name that
  // is taken (a concurrent run, a leftover of a killed one) is drawn again.
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(::getpid()) << 20) ^ (++counter * 0x9E3779B97F4A7C15ull);
    char suffix[7];
    for (char& c : std::span(suffix, 6)) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      x ^= x >> 32;
      c = kLetters[x % (sizeof kLetters - 1)];
    }
    suffix[6] = '\0';
    tempName = folder + base + suffix;
    FileHandle* file = Open(tempName.c_str(), MODE_EXCLUSIVE);
    if (file != nullptr) RememberTemporary(tempName);
    if (file != nullptr || IoErr() != ERROR_OBJECT_EXISTS) return file;
  }
  tempName.clear();
  return nullptr;
}

bool Rename(const char* from, const char* to, bool replace) {
  int rc = replace ? ::rename(from, to) : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  if (rc != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link fails just
    // as well when the name is taken.
    rc = ::link(from, to);
    if (rc == 0) ::unlink(from);
  }
  if (rc != 0) {
    FromErrno(true);
    return false;
  }
  lastError = 0;
  ForgetTemporary(from);
  FaultRenamed();
  return true;
}

bool WriteFailed(const FileHandle* file) { return file != nullptr && file->failedWrite; }

bool NameExists(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) == 0;
}

bool IsNotPlainFile(const char* name) {
  struct stat st {};
  return ::stat(name, &st) == 0 && !S_ISREG(st.st_mode);
}

bool DeleteFile(const char* name) {
  if (::unlink(name) != 0) {
    Fail(errno == EACCES || errno == EPERM ? ERROR_DELETE_PROTECTED : DosErrorFromErrno(errno, true));
    return false;
  }
  ForgetTemporary(name);
  lastError = 0;
  return true;
}

bool IsSameFile(FileHandle* file, const char* name) {
  struct stat open {
  }, named{};
  if (file == nullptr || fstat(file->fd, &open) != 0 || ::stat(name, &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

DirLock Lock(const char* name) {
  int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    FromErrno(false);
    return NO_LOCK;
  }
  lastError = 0;
  return fd;
}

void UnLock(DirLock lock) {
  if (lock >= 0) ::close(lock);
}

DirLock CurrentDir(DirLock lock) {
  DirLock previous = Lock(".");
  if (lock >= 0 && ::fchdir(lock) != 0) FromErrno(false);
  return previous;
}

const char* ProgramDirectory() {
  static std::string directory = [] {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string(".");
    path[n] = '\0';
    std::string full(path);
    size_t slash = full.rfind('/');
    return slash == std::string::npos ? std::string(".") : full.substr(0, slash == 0 ? 1 : slash);
  }();
  return directory.c_str();
}
