// File services with AmigaDOS semantics on top of POSIX.
//
// Every handle keeps its own 64-bit position and does positioned I/O, so a
// second handle on the same file (DupFileHandle) never disturbs the first.
// Reads are served from a read-ahead buffer and writes collect in a
// write-behind buffer; positions stay exact, so callers may make one small
// read and one small write per sector without paying a system call for each.
// Buffered writes reach the disk at the latest in Flush or Close: callers that
// must know that all data arrived call Flush and check it.
//
// Failures set the last error (IoErr) to an AmigaDOS error number; successes,
// including a short read at the end of a file, set it to 0.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t MODE_OLDFILE = 1005;    // open an existing file for reading
constexpr int32_t MODE_NEWFILE = 1006;    // create or truncate a file for writing
constexpr int32_t MODE_EXCLUSIVE = 1007;  // create a file that must not exist yet, for writing, sparse

constexpr int32_t OFFSET_BEGINNING = -1;
constexpr int32_t OFFSET_CURRENT = 0;
constexpr int32_t OFFSET_END = 1;

// AmigaDOS error numbers used by the program and the platform layer.
constexpr int32_t ERROR_NO_FREE_STORE = 103;
constexpr int32_t ERROR_BAD_NUMBER = 115;
constexpr int32_t ERROR_OBJECT_IN_USE = 202;
constexpr int32_t ERROR_OBJECT_EXISTS = 203;
constexpr int32_t ERROR_DIR_NOT_FOUND = 204;
constexpr int32_t ERROR_OBJECT_NOT_FOUND = 205;
constexpr int32_t ERROR_OBJECT_TOO_LARGE = 207;
constexpr int32_t ERROR_INVALID_COMPONENT_NAME = 210;
constexpr int32_t ERROR_OBJECT_WRONG_TYPE = 212;
constexpr int32_t ERROR_DISK_WRITE_PROTECTED = 214;
constexpr int32_t ERROR_TOO_MANY_LEVELS = 217;
constexpr int32_t ERROR_SEEK_ERROR = 219;
constexpr int32_t ERROR_DISK_FULL = 221;
constexpr int32_t ERROR_DELETE_PROTECTED = 222;
constexpr int32_t ERROR_WRITE_PROTECTED = 223;
constexpr int32_t ERROR_READ_PROTECTED = 224;
constexpr int32_t ERROR_NOT_IMPLEMENTED = 236;
constexpr int32_t ERROR_BREAK = 304;

struct FileHandle;

// MODE_OLDFILE opens only regular files, and never waits in the open (a FIFO
// or a device is refused with 212 at once). MODE_EXCLUSIVE fails with 203
// when the name is taken, by any kind of file or link.
//
// A MODE_EXCLUSIVE file is written sparse: each whole 4 KiB page of zeros
// (aligned in the file) that a write puts where nothing was written before
// is left out, a hole that reads as zeros and, where the file system
// allows, takes no room. Its size is always that of the data written
// (GetFileSize says so at once; the file system sees it after the next
// Flush, which gives a file whose last pages were left out its full size),
// and a write over bytes written before writes every byte.
FileHandle* Open(const char* name, int32_t mode);
// Bytes that come from somewhere other than a file (a decoder, say), read
// through a handle as if they were one. readAt reads up to length bytes at
// offset: the count, 0 at the end, -1 with IoErr set. A source may refuse an
// offset it cannot go back to.
struct StreamSource {
  void* context;
  int64_t (*readAt)(void* context, uint8_t* dest, uint32_t length, int64_t offset);
  int64_t size;
};
// A read-only handle over source (which must outlive it): reads, moves and
// the size as for a file; it cannot be written, duplicated or named.
FileHandle* OpenStream(const StreamSource& source);

// A handle for writing to standard output, a pipe or a terminal as much as
// a file: its bytes go out in the order of their positions, from 0 (where
// standard output is, not its own byte 0), with any gap sent as zeros and
// SetFileSize growing it by zeros. A write or size behind the bytes already
// sent fails with ERROR_SEEK_ERROR. Its Close leaves standard output open;
// one at a time (ERROR_OBJECT_IN_USE for a second).
FileHandle* OpenStandardOutput();

// A handle for writing that keeps nothing: every write succeeds and is
// dropped, and the size is that of the file the writes would have made.
// What a check of an image that writes no output writes to.
FileHandle* OpenDiscard();
// Closes the handle after flushing its write buffer; false when that flush
// failed (IoErr tells why). A null handle is allowed.
bool Close(FileHandle* file);
// Handles open now (for leak checks in tests).
int32_t OpenHandleCount();

// Owns a handle and closes it when it goes (a view's files, say).
struct OwnedFile {
  FileHandle* file = nullptr;
  OwnedFile() = default;
  explicit OwnedFile(FileHandle* handle) : file(handle) {}
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  OwnedFile(OwnedFile&& other) noexcept : file(other.file) { other.file = nullptr; }
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      Close(file);
      file = other.file;
      other.file = nullptr;
    }
    return *this;
  }
  ~OwnedFile() { Close(file); }
};

// Reads up to length bytes at the handle's position: the count read, 0 at the
// end of the file, -1 on error.
int32_t Read(FileHandle* file, void* buffer, int32_t length);
// Reads up to length bytes at position without using or moving the
// handle's position or its read-ahead: the count read (short only at the
// end of the file), 0 at or past the end, -1 on error (IoErr, which is the
// calling thread's own, tells why). Several threads may read through one
// handle at once, as the views of an image do; bytes the handle has not
// yet written out are not seen.
int32_t ReadAtPosition(FileHandle* file, int64_t position, void* buffer, int32_t length);
// Reads exactly length bytes at the handle's position, in as many reads as
// a 32-bit count needs. False on an error or a short read (IoErr tells
// which: 0 for the end of the file).
bool ReadExactly(FileHandle* file, void* buffer, uint64_t length);
// Buffered read of whole blocks: the number of complete blocks read.
uint32_t FRead(FileHandle* file, void* buffer, uint32_t blockLength, uint32_t blocks);
// Reads up to count records laid end to end from the position, each made of
// `before` skipped bytes, `size` bytes taken and `after` skipped bytes, and
// packs the taken bytes into dest: one system call for many sectors, and no
// copy through the read-ahead buffer. Returns the records whose taken bytes
// all arrived (the position moves past them, trailing skip included), 0 at
// the end of the file or when a record comes back short, -1 on error. Skips
// above kMaxRecordSkip are not supported (returns -1 with 212).
constexpr uint32_t kMaxRecordSkip = 4096;
int32_t ReadRecords(FileHandle* file, uint8_t* dest, uint32_t count, uint32_t before, uint32_t size, uint32_t after);
// Writes length bytes: the count written (length on success), -1 on error.
int32_t Write(FileHandle* file, const void* buffer, int32_t length);
// Write without the copy: the handle keeps a reference to the bytes, and
// consecutive pieces go to the file system in one gathered write at the next
// Flush (or when a different kind of access or a full list needs it). The
// caller leaves the bytes untouched until Flush returns, and must call Flush
// before it frees or reuses them. Results, errors and fault counting are
// those of Write.
int32_t WriteByReference(FileHandle* file, const void* buffer, int32_t length);
// Hands the pieces held by reference to a helper thread as one run, which
// it writes while the caller goes on. Returns once all but the last
// kBackgroundRuns runs handed over (this one included) are written: the
// bytes of the older ones may then be reused. False when an earlier run
// failed (IoErr tells why). The bytes of the newer runs stay untouched
// until later calls or Flush return.
constexpr uint32_t kBackgroundRuns = 8;
bool FlushInBackground(FileHandle* file);
// Pushes buffered writes, and those held by reference, to the file system,
// after any run handed to the helper thread.
bool Flush(FileHandle* file);

// Flush for a path that cannot report the result: a failure is kept, and the
// next Flush (or Close) of the handle reports it.
void FlushKeepingFailure(FileHandle* file);

// Pushes out the bytes written by reference on every way out of a scope,
// before the memory they sit in goes: declare it after that memory's owner.
// Paths that report success call Flush themselves and check the result; a
// failure this flush meets is still reported by the handle's next Flush, so
// a forgotten check cannot turn a lost write into a success.
struct FlushOnExit {
  FileHandle* file;
  ~FlushOnExit() { FlushKeepingFailure(file); }
};

// Positions beyond the end of a file are allowed (a gap written there reads as
// zeros); a negative position is a seek error.
bool ChangeFilePosition(FileHandle* file, int64_t position, int32_t mode);
int64_t GetFilePosition(FileHandle* file);
// Size of the open file including buffered writes; -1 when unknown. The
// handle's position does not move.
int64_t GetFileSize(FileHandle* file);
// From now on, every write and every size that would take the file past
// limit bytes fails with ERROR_OBJECT_TOO_LARGE and changes nothing, and
// WriteLimitReached then says that was why: the bound a job puts on an
// output whose size its input decides.
void SetWriteLimit(FileHandle* file, int64_t limit);
bool WriteLimitReached(const FileHandle* file);
// Sets the size of a file open for writing: a longer file reads as zeros
// past its old end (and, where the file system allows, takes no room for
// them), a shorter one loses its tail. Buffered writes go out first; the
// position does not move. false with IoErr set on failure.
bool SetFileSize(FileHandle* file, int64_t size);
// A second handle on the same file, with its own position starting at 0.
FileHandle* DupFileHandle(FileHandle* file);

int32_t IoErr();
int32_t SetIoErr(int32_t code);  // returns the previous value

// The standard description of an AmigaDOS error number, or null if unknown.
const char* DosErrorText(int32_t code);
// Formats "header: description" (or just the description with no header)
// into buffer, truncated and NUL-terminated. Returns the length written.
int32_t Fault(int32_t code, const char* header, char* buffer, int32_t length);
// The system's own words for a failure of that code (strerror of the errno
// behind the last failure, when it had that code), for the user.
const char* SystemErrorText(int32_t code);
// Maps a POSIX errno value to the nearest AmigaDOS error number; 0 gives 212.
int32_t DosErrorFromErrno(int errnum, bool writing = false);

// Pushes everything written through the handle to the file system, then
// asks it to put the file's data on the disk (fsync): what a file about to
// take the place of another needs before the rename.
bool SyncFile(FileHandle* file);

// Creates a new, empty file for writing beside finalName, under a name no
// other file has (".BASE.vellumix-XXXXXX" in finalName's folder), and puts
// that name in tempName. Null with IoErr set when the folder refuses.
FileHandle* CreateFileBeside(const char* finalName, std::string& tempName);
// True once a write through the handle failed (the disk full, the file too
// large): a failure that is the output's, not the data's.
bool WriteFailed(const FileHandle* file);
// Removes every file CreateFileBeside made that has not since been renamed
// or deleted. Safe in a signal handler: what a second Ctrl-C calls before
// it ends the program, so no temporary file is left behind.
void RemoveTemporaryFiles();

// Renames from to to in one step. With replace, a file already named to is
// replaced (a link there is replaced, not what it points to); without it the
// rename fails with 203 when to is taken.
bool Rename(const char* from, const char* to, bool replace);

// True when something (a file, a folder, a link, even a dangling one) has
// this name.
bool NameExists(const char* name);
// True when name is held by something other than a plain file: a folder, a
// FIFO, a device or a socket, or a link to one. False for a plain file or a
// link to one, for a dangling link and for a name nothing has.
bool IsNotPlainFile(const char* name);

bool DeleteFile(const char* name);
// True when name exists and is the very file open behind file (the same
// file through a link, or the same name).
bool IsSameFile(FileHandle* file, const char* name);

// Directory locks: a handle on a directory that can become the current one.
using DirLock = int;  // -1 is no lock
constexpr DirLock NO_LOCK = -1;
DirLock Lock(const char* name);
void UnLock(DirLock lock);
// Makes lock the current directory and returns a lock on the previous one,
// which the caller restores and unlocks.
DirLock CurrentDir(DirLock lock);

// The directory holding the running program, as an absolute path.
const char* ProgramDirectory();
