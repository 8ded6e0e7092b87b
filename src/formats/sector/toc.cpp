// cdrdao TOC files: TRACK statements, each with at most one stored piece
// (DATAFILE, or FILE/AUDIOFILE with a start), unstored silence before it
// (PREGAP, SILENCE, ZERO) and a START mark where INDEX 01 lies. A DATAFILE
// without a "#offset" continues where the previous piece of that file ended.
#include <algorithm>

#include "cdrom/sector.h"
#include "core/results.h"
#include "formats/sector/descriptors.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace {

constexpr size_t kMaxTocTracks = 99;
// CD-TEXT blocks nest a level or two; deeper nesting is no TOC file.
constexpr uint32_t kMaxBraceDepth = 8;
// A sample of CD audio is 4 bytes; a frame holds 588 of them.
constexpr uint64_t kSamplesPerFrame = 588;

struct TocMode {
  const char* name;
  bool audio;
  uint32_t stride;
  CdMode cdMode;  // with stride, where a stored sector keeps its user data
};
constexpr TocMode kTocModes[] = {
    {"AUDIO", true, 2352, CdMode::Audio},           {"MODE1", false, 2048, CdMode::Mode1},
    {"MODE1_RAW", false, 2352, CdMode::Mode1},      {"MODE2", false, 2336, CdMode::Mode2},
    {"MODE2_FORM1", false, 2048, CdMode::Mode2},    {"MODE2_FORM2", false, 2324, CdMode::Mode2},
    {"MODE2_FORM_MIX", false, 2336, CdMode::Mode2}, {"MODE2_RAW", false, 2352, CdMode::Mode2},
};

bool Is(const std::string& word, const char* keyword) { return Stricmp(word.c_str(), keyword) == 0; }

// A length or position: "m:s:f" in frames, or a plain number of audio
// samples, which must make whole frames (only audio tracks count in
// samples; a data track takes a plain 0 alone).
bool ParseTocTime(const std::string& word, bool audio, uint64_t& frames) {
  if (word.find(':') != std::string::npos) return ParseMsf(word, frames);
  uint64_t samples = 0;
  if (!ParseDecimal(word, kMaxMsfMinutes * 60 * 75 * kSamplesPerFrame, samples)) return false;
  if (samples % kSamplesPerFrame != 0 || (!audio && samples != 0)) return false;
  frames = samples / kSamplesPerFrame;
  return true;
}

struct TocTrack {
  const TocMode* mode = nullptr;
  uint32_t stride = 0;
  uint64_t unstored = 0;  // frames of silence before the stored piece
  uint64_t start = 0;     // INDEX 01, in frames from the track's start
  bool hasPiece = false;
  uint32_t file = 0;
  uint64_t offset = 0;  // the piece's first byte
  uint64_t frames = 0;  // the piece's frames
  uint64_t after = 0;   // frames of silence after the piece
};

// Drops comments and CD-TEXT blocks: the text of the line outside braces.
bool StripLine(const std::string& line, uint32_t& depth, std::string& kept) {
  kept.clear();
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        if (depth == 0) kept += line[i + 1];
        ++i;
        continue;
      }
      if (c == '"') quoted = false;
      if (depth == 0) kept += c;
      continue;
    }
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '"') {
      quoted = true;
      if (depth == 0) kept += c;
    } else if (c == '{') {
      if (++depth > kMaxBraceDepth) return false;
    } else if (c == '}') {
      if (depth == 0) return false;
      --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  return !quoted;
}

}  // namespace

int32_t ReadToc(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, lines)) return rc;
  std::vector<TocTrack> tracks;
  std::vector<int64_t> sizes;
  std::vector<uint64_t> nextOffset;  // per data file: where a DATAFILE without "#offset" begins
  std::vector<std::string> words;
  std::string kept;
  uint32_t depth = 0;

  // The data file named by a piece, added to the list once.
  auto fileIndex = [&](const std::string& inside, uint32_t& index) -> int32_t {
    if (int32_t rc = DataFileIndex(descriptorName, inside, "bin", list, sizes, index)) return rc;
    if (nextOffset.size() < sizes.size()) nextOffset.push_back(0);  // a file just added
    return RESULT_OK;
  };

  for (const std::string& line : lines) {
    if (!StripLine(line, depth, kept) || !SplitWords(kept, words)) return ERROR_OBJECT_WRONG_TYPE;
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    if (Is(keyword, "TRACK")) {
      if (words.size() < 2 || words.size() > 3 || tracks.size() >= kMaxTocTracks) return ERROR_OBJECT_WRONG_TYPE;
      TocTrack track;
      for (const TocMode& m : kTocModes)
        if (Is(words[1], m.name)) track.mode = &m;
      if (track.mode == nullptr) return ERROR_OBJECT_WRONG_TYPE;
      track.stride = track.mode->stride;
      if (words.size() == 3) {
        // Subchannel data stored after each sector.
        if (!Is(words[2], "RW") && !Is(words[2], "RW_RAW")) return ERROR_OBJECT_WRONG_TYPE;
        track.stride += 96;
      }
      tracks.push_back(track);
      continue;
    }
    if (tracks.empty()) continue;  // CD_ROM, CATALOG and other disc-wide statements
    TocTrack& track = tracks.back();
    const bool audio = track.mode->audio;
    if (Is(keyword, "PREGAP") || Is(keyword, "SILENCE") || Is(keyword, "ZERO")) {
      // ZERO may name a mode and a subchannel before its length.
      uint64_t frames = 0;
      if (words.size() < 2 || words.size() > 4 || !ParseTocTime(words.back(), true, frames))
        return ERROR_OBJECT_WRONG_TYPE;
      if (Is(keyword, "PREGAP") && (track.hasPiece || track.unstored != 0)) return ERROR_OBJECT_WRONG_TYPE;
      uint64_t& silence = track.hasPiece ? track.after : track.unstored;
      silence += frames;
      if (silence > kMaxMsfMinutes * 60 * 75) return ERROR_OBJECT_WRONG_TYPE;
      if (Is(keyword, "PREGAP")) track.start = track.unstored;
    } else if (Is(keyword, "START")) {
      if (words.size() > 2) return ERROR_OBJECT_WRONG_TYPE;
      uint64_t frames = track.unstored + track.frames + track.after;
      if (words.size() == 2 && !ParseTocTime(words[1], audio, frames)) return ERROR_OBJECT_WRONG_TYPE;
      track.start = frames;
    } else if (Is(keyword, "DATAFILE") || Is(keyword, "FILE") || Is(keyword, "AUDIOFILE")) {
      // One stored piece per track: a track in several pieces cannot be
      // described by one offset and count.
      if (track.hasPiece || words.size() < 2) return ERROR_OBJECT_WRONG_TYPE;
      const bool dataFile = Is(keyword, "DATAFILE");
      uint32_t index = 0;
      if (int32_t rc = fileIndex(words[1], index)) return rc;
      size_t at = 2;
      bool hasOffset = false;
      uint64_t offset = 0;
      if (at < words.size() && words[at].size() > 1 && words[at][0] == '#') {
        if (!ParseDecimal(std::string_view(words[at]).substr(1), UINT64_MAX >> 8, offset))
          return ERROR_OBJECT_WRONG_TYPE;
        hasOffset = true;
        ++at;
      }
      uint64_t position = hasOffset ? offset : (dataFile ? nextOffset[index] : 0);
      if (!dataFile) {
        uint64_t startFrames = 0;
        if (at >= words.size() || !ParseTocTime(words[at], audio, startFrames)) return ERROR_OBJECT_WRONG_TYPE;
        ++at;
        position += startFrames * track.stride;
      }
      const uint64_t size = static_cast<uint64_t>(sizes[index]);
      if (position > size) return ERROR_OBJECT_WRONG_TYPE;
      uint64_t frames = 0;
      if (at < words.size()) {
        if (at + 1 != words.size() || !ParseTocTime(words[at], audio, frames)) return ERROR_OBJECT_WRONG_TYPE;
      }
      if (frames == 0) {
        // No length, or 0: to the end of the file, in whole sectors.
        if ((size - position) % track.stride != 0) return ERROR_OBJECT_WRONG_TYPE;
        frames = (size - position) / track.stride;
      }
      track.hasPiece = true;
      track.file = index;
      track.offset = position;
      track.frames = frames;
      nextOffset[index] = position + frames * track.stride;
    }
    // NO COPY, PRE_EMPHASIS, ISRC, INDEX and the like say nothing of where
    // the sectors are.
  }
  if (depth != 0 || tracks.empty()) return ERROR_OBJECT_WRONG_TYPE;

  uint64_t lba = 0;
  uint8_t number = 0;
  for (const TocTrack& track : tracks) {
    ++number;
    const uint64_t length = track.unstored + track.frames + track.after;
    if (track.start > length) return ERROR_OBJECT_WRONG_TYPE;
    if (track.hasPiece) {
      // INDEX 01 inside the stored piece moves its first sector on.
      const uint64_t skip = track.start > track.unstored ? track.start - track.unstored : 0;
      if (skip > track.frames) return ERROR_OBJECT_WRONG_TYPE;
      Track out;
      out.number = number;
      out.audio = track.mode->audio;
      out.file = track.file;
      out.offset = track.offset + skip * track.stride;
      out.stride = track.stride;
      out.userDataOffset = CdUserDataOffset(track.mode->cdMode, track.mode->stride);
      out.count = track.frames - skip;
      out.startLba = static_cast<int64_t>(lba + track.start);
      list.tracks.push_back(out);
    } else if (!track.mode->audio) {
      return ERROR_OBJECT_WRONG_TYPE;  // a data track with no sectors stored
    }
    lba += length;
  }
  return RESULT_OK;
}
