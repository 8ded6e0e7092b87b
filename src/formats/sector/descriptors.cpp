// What the descriptor readers share: bounded reading, names resolved inside
// the descriptor's folder, and the probes of the table rows.
#include "formats/sector/descriptors.h"

#include <algorithm>
#include <cstring>

#include "core/format_table.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/utility.h"

int32_t ReadDescriptorBytes(FileHandle* file, std::vector<uint8_t>& bytes) {
  const int64_t size = GetFileSize(file);
  if (size < 0) return FileError();
  if (size > kMaxDescriptorBytes) return Refused();
  bytes.assign(static_cast<size_t>(size), 0);
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileError();
  if (size == 0) return RESULT_OK;
  const int32_t got = Read(file, bytes.data(), static_cast<int32_t>(size));
  if (got < 0) return FileError();
  if (got != size) return Refused();
  return RESULT_OK;
}

int32_t ReadDescriptorLines(FileHandle* file, std::vector<std::string>& lines) {
  std::vector<uint8_t> bytes;
  if (int32_t rc = ReadDescriptorBytes(file, bytes)) return rc;
  size_t at = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
  lines.clear();
  while (at < bytes.size()) {
    const uint8_t* begin = bytes.data() + at;
    const void* end = std::memchr(begin, '\n', bytes.size() - at);
    size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - begin) : bytes.size() - at;
    at += length + 1;
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length > kMaxDescriptorLine || lines.size() >= kMaxDescriptorLines) return Refused();
    // A NUL has no place in a text descriptor: a binary file named like one.
    if (std::memchr(begin, 0, length) != nullptr) return Refused();
    lines.emplace_back(reinterpret_cast<const char*>(begin), length);
  }
  return RESULT_OK;
}

bool SplitWords(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    if (c == '"') {
      const size_t close = line.find('"', at + 1);
      if (close == std::string_view::npos) return false;
      words.emplace_back(line.substr(at + 1, close - at - 1));
      at = close + 1;
      continue;
    }
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    words.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return true;
}

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;  // 19 digits cannot overflow 64 bits
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

bool ParseMsf(std::string_view text, uint64_t& frames) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  uint64_t m = 0, s = 0, f = 0;
  if (!ParseDecimal(text.substr(0, first), kMaxMsfMinutes, m) ||
      !ParseDecimal(text.substr(first + 1, second - first - 1), 59, s) ||
      !ParseDecimal(text.substr(second + 1), 74, f))
    return false;
  frames = (m * 60 + s) * 75 + f;
  return true;
}

int32_t DataFileSize(const std::string& name, int64_t& size) {
  FileHandle* file = Open(name.c_str(), MODE_OLDFILE);
  if (file == nullptr) return FileFailure(name.c_str());
  int32_t rc = AdmitInputFile(file, name.c_str());
  size = GetFileSize(file);
  if (rc == RESULT_OK && size < 0) rc = FileError();
  Close(file);
  return rc;
}

namespace {

int32_t FindDataFile(const std::string& descriptorName, std::string_view inside, const char* usualExtension,
                     TrackList& list, std::string& resolved) {
  const std::string folder = FolderOf(descriptorName);
  const int32_t rc = ResolveInFolder(folder, inside, resolved);
  if (rc != ERROR_OBJECT_NOT_FOUND) return rc;
  if (!list.standIn.empty()) {
    if (inside != list.standInFor) return rc;
    resolved = list.standIn;
    return RESULT_OK;
  }
  // The named file's extension: after the last dot of its last part.
  const size_t part = inside.find_last_of("/\\");
  const std::string_view leaf = part == std::string_view::npos ? inside : inside.substr(part + 1);
  const size_t dot = leaf.rfind('.');
  const std::string stem = StemOf(descriptorName);
  std::vector<std::string> candidates;
  if (dot != std::string_view::npos && dot + 1 < leaf.size()) candidates.push_back(stem + std::string(leaf.substr(dot)));
  candidates.push_back(stem + "." + usualExtension);
  const std::string descriptorLeaf = descriptorName.substr(FolderOf(descriptorName).size());
  for (const std::string& candidate : candidates) {
    // The descriptor itself holds no sectors.
    if (Stricmp(candidate.c_str(), descriptorLeaf.c_str()) == 0) continue;
    if (ResolveInFolder(folder, candidate, resolved) != RESULT_OK) continue;
    list.standInFor = std::string(inside);
    list.standIn = resolved;
    return RESULT_OK;
  }
  return rc;
}

}  // namespace

int32_t ResolveDataFile(const std::string& descriptorName, std::string_view inside, const char* usualExtension,
                        TrackList& list, std::string& resolved) {
  const int32_t rc = FindDataFile(descriptorName, inside, usualExtension, list, resolved);
  // Not there: the file as the descriptor names it, beside the descriptor.
  if (rc == ERROR_OBJECT_NOT_FOUND)
    return Refuse(rc, (FolderOf(descriptorName) + std::string(inside)).c_str(), -1, "%s (named by %s)",
                  SystemErrorText(rc), descriptorName.c_str());
  return rc;
}

int32_t DataFileIndex(const std::string& descriptorName, std::string_view inside, const char* usualExtension,
                      TrackList& list, std::vector<int64_t>& sizes, uint32_t& index) {
  std::string name;
  if (int32_t rc = ResolveDataFile(descriptorName, inside, usualExtension, list, name)) return rc;
  auto found = std::find(list.files.begin(), list.files.end(), name);
  if (found == list.files.end()) {
    int64_t size = 0;
    if (int32_t rc = DataFileSize(name, size)) return rc;
    list.files.push_back(name);
    sizes.push_back(size);
    found = list.files.end() - 1;
  }
  index = static_cast<uint32_t>(found - list.files.begin());
  return RESULT_OK;
}

namespace {

using Reader = int32_t (*)(FileHandle*, const std::string&, TrackList&);

int32_t ProbeDescriptor(FileHandle* input, Reader reader) {
  ClearJobTracks();
  TrackList list;
  if (int32_t rc = reader(input, JobState.inputName, list)) return rc;
  return SetJobTracks(input, std::move(list));
}

// A companion descriptor of the image: its name, and the reader of its kind.
struct Companion {
  const char* extension;
  Reader reader;
};
constexpr Companion kCompanions[] = {{"cue", ReadCue}, {"toc", ReadToc}, {"ccd", ReadCcd}, {"mds", ReadMds}};

int32_t ProbeWithCompanion(FileHandle* input, ProbeHandler layoutProbe) {
  ClearJobTracks();
  const std::string image = JobState.inputName;
  const std::string folder = FolderOf(image);
  const std::string stem = StemOf(image);
  for (const Companion& companion : kCompanions) {
    std::string name;
    if (ResolveInFolder(folder, stem + "." + companion.extension, name) != RESULT_OK) continue;
    FileHandle* file = Open(name.c_str(), MODE_OLDFILE);
    if (file == nullptr) return FileFailure(name.c_str(), "the descriptor of %s", image.c_str());
    int32_t rc = AdmitInputFile(file, name.c_str());
    TrackList list;
    if (rc == RESULT_OK) rc = companion.reader(file, name, list);
    Close(file);
    if (rc != RESULT_OK) return rc;
    // A descriptor that does not name this image describes some other one.
    const bool namesImage = std::any_of(list.files.begin(), list.files.end(),
                                        [&](const std::string& data) { return IsSameFile(input, data.c_str()); });
    if (!namesImage) continue;
    return SetJobTracks(input, std::move(list));
  }
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileError();
  return layoutProbe(input);
}

}  // namespace

int32_t ProbeCue(FileHandle* input) { return ProbeDescriptor(input, ReadCue); }
int32_t ProbeToc(FileHandle* input) { return ProbeDescriptor(input, ReadToc); }
int32_t ProbeCcd(FileHandle* input) { return ProbeDescriptor(input, ReadCcd); }
int32_t ProbeMds(FileHandle* input) { return ProbeDescriptor(input, ReadMds); }

int32_t ProbeBinImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeBin); }
int32_t ProbeImgImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeImg); }
int32_t ProbeMdfImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeMdf); }
