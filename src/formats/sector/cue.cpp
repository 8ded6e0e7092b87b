// Cue sheets: FILE, TRACK and INDEX lines place each track in its file.
// INDEX times count frames from the start of the current FILE; the bytes
// before a frame are the frames of each earlier track of the file times that
// track's own sector size, so a 2048-byte track followed by 2352-byte audio
// in one file is placed right.
#include <cstring>

#include "cdrom/sector.h"
#include "core/results.h"
#include "formats/sector/descriptors.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace {

// At most 99 tracks on a disc; a FILE line per track at most.
constexpr size_t kMaxCueTracks = 99;
constexpr size_t kMaxCueFiles = 99;
// No INDEX given yet.
constexpr uint64_t kNoIndex = UINT64_MAX;

struct CueMode {
  const char* name;
  bool audio;
  uint32_t stride;
  CdMode cdMode;  // with stride, where a stored sector keeps its user data
};
constexpr CueMode kCueModes[] = {
    {"AUDIO", true, 2352, CdMode::Audio},       {"CDG", true, 2448, CdMode::Audio},
    {"MODE1/2048", false, 2048, CdMode::Mode1}, {"MODE1/2352", false, 2352, CdMode::Mode1},
    {"MODE2/2048", false, 2048, CdMode::Mode2}, {"MODE2/2336", false, 2336, CdMode::Mode2},
    {"MODE2/2352", false, 2352, CdMode::Mode2}, {"CDI/2336", false, 2336, CdMode::Mode2},
    {"CDI/2352", false, 2352, CdMode::Mode2},
};

struct CueFile {
  std::string name;  // as written
  bool binary;       // raw sectors; WAVE, AIFF and MP3 files hold only audio, in a form of their own
};

struct CueTrack {
  uint32_t file;
  uint16_t session;
  uint8_t number;
  const CueMode* mode;
  uint64_t index0 = kNoIndex;
  uint64_t index1 = kNoIndex;
  uint64_t pregap = 0;   // PREGAP frames: on the disc, not in the file
  uint64_t postgap = 0;  // POSTGAP frames: likewise
};

bool Is(const std::string& word, const char* keyword) { return Stricmp(word.c_str(), keyword) == 0; }

// Disc addresses a later session starts past the previous one's last
// sector: the lead-out (90 s after the first session, 30 s after later
// ones), the next lead-in (60 s) and the first track's 2 s pregap.
uint64_t SessionGap(uint16_t session) { return session == 2 ? 11400 : 6900; }

int32_t ParseCue(const std::vector<std::string>& lines, std::vector<CueFile>& files, std::vector<CueTrack>& tracks) {
  std::vector<std::string> words;
  uint16_t session = 1;
  for (const std::string& line : lines) {
    if (!SplitWords(line, words)) return ERROR_OBJECT_WRONG_TYPE;
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    if (Is(keyword, "FILE")) {
      if (words.size() < 3 || files.size() >= kMaxCueFiles) return ERROR_OBJECT_WRONG_TYPE;
      // An unquoted name with blanks in it comes as several words.
      std::string name = words[1];
      for (size_t i = 2; i + 1 < words.size(); ++i) name += " " + words[i];
      const std::string& type = words.back();
      bool binary = Is(type, "BINARY") || Is(type, "MOTOROLA");
      if (!binary && !Is(type, "WAVE") && !Is(type, "AIFF") && !Is(type, "MP3")) return ERROR_OBJECT_WRONG_TYPE;
      files.push_back({name, binary});
    } else if (Is(keyword, "TRACK")) {
      uint64_t number = 0;
      if (files.empty() || words.size() != 3 || tracks.size() >= kMaxCueTracks) return ERROR_OBJECT_WRONG_TYPE;
      if (!ParseDecimal(words[1], 99, number) || number == 0) return ERROR_OBJECT_WRONG_TYPE;
      if (!tracks.empty() && number <= tracks.back().number) return ERROR_OBJECT_WRONG_TYPE;
      const CueMode* mode = nullptr;
      for (const CueMode& m : kCueModes)
        if (Is(words[2], m.name)) mode = &m;
      if (mode == nullptr) return ERROR_OBJECT_WRONG_TYPE;
      if (!files.back().binary && !mode->audio) return ERROR_OBJECT_WRONG_TYPE;
      CueTrack track{};
      track.file = static_cast<uint32_t>(files.size() - 1);
      track.session = session;
      track.number = static_cast<uint8_t>(number);
      track.mode = mode;
      track.index0 = track.index1 = kNoIndex;
      tracks.push_back(track);
    } else if (Is(keyword, "INDEX")) {
      uint64_t number = 0, frames = 0;
      if (tracks.empty() || words.size() != 3) return ERROR_OBJECT_WRONG_TYPE;
      // An INDEX belongs to the track of the current FILE.
      if (tracks.back().file + 1 != files.size()) return ERROR_OBJECT_WRONG_TYPE;
      if (!ParseDecimal(words[1], 99, number) || !ParseMsf(words[2], frames)) return ERROR_OBJECT_WRONG_TYPE;
      CueTrack& track = tracks.back();
      if (number == 0) {
        if (track.index0 != kNoIndex || track.index1 != kNoIndex) return ERROR_OBJECT_WRONG_TYPE;
        track.index0 = frames;
      } else if (number == 1) {
        if (track.index1 != kNoIndex || (track.index0 != kNoIndex && frames < track.index0))
          return ERROR_OBJECT_WRONG_TYPE;
        track.index1 = frames;
      } else if (track.index1 == kNoIndex || frames < track.index1) {
        return ERROR_OBJECT_WRONG_TYPE;
      }
    } else if (Is(keyword, "PREGAP") || Is(keyword, "POSTGAP")) {
      uint64_t frames = 0;
      if (tracks.empty() || words.size() != 2 || !ParseMsf(words[1], frames)) return ERROR_OBJECT_WRONG_TYPE;
      (Is(keyword, "PREGAP") ? tracks.back().pregap : tracks.back().postgap) = frames;
    } else if (Is(keyword, "REM")) {
      if (words.size() >= 3 && Is(words[1], "SESSION")) {
        uint64_t number = 0;
        if (!ParseDecimal(words[2], 99, number) || number < session) return ERROR_OBJECT_WRONG_TYPE;
        session = static_cast<uint16_t>(number);
      }
    }
    // CATALOG, FLAGS, ISRC, TITLE, PERFORMER, SONGWRITER, CDTEXTFILE and
    // the like are about the music, not where the sectors are.
  }
  if (tracks.empty()) return ERROR_OBJECT_WRONG_TYPE;
  for (const CueTrack& track : tracks)
    if (track.index1 == kNoIndex) return ERROR_OBJECT_WRONG_TYPE;
  return RESULT_OK;
}

}  // namespace

int32_t ReadCue(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, lines)) return rc;
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;
  if (int32_t rc = ParseCue(lines, files, tracks)) return rc;

  // Where each cue FILE went in list.files, and its size; unused for the
  // files whose audio is not stored as raw sectors.
  std::vector<uint32_t> listIndex(files.size(), 0);
  std::vector<int64_t> sizes(files.size(), 0);
  for (size_t f = 0; f < files.size(); ++f) {
    if (!files[f].binary) continue;
    std::string name;
    if (int32_t rc = ResolveDataFile(descriptorName, files[f].name, "bin", list, name)) return rc;
    if (int32_t sizeRc = DataFileSize(name, sizes[f])) return sizeRc;
    listIndex[f] = static_cast<uint32_t>(list.files.size());
    list.files.push_back(name);
  }

  uint64_t fileLba = 0;  // disc address of the current file's frame 0
  uint64_t gaps = 0;     // PREGAP, POSTGAP and session gaps so far
  uint16_t session = 1;
  for (size_t t = 0; t < tracks.size();) {
    const uint32_t f = tracks[t].file;
    size_t end = t;
    while (end < tracks.size() && tracks[end].file == f) ++end;
    // Tracks t..end-1 share file f. base: the byte where the current
    // track's first stored frame (INDEX 00, else INDEX 01) lies.
    uint64_t base = 0;
    uint64_t fileFrames = 0;
    for (size_t k = t; k < end; ++k) {
      const CueTrack& track = tracks[k];
      const uint64_t first = track.index0 != kNoIndex ? track.index0 : track.index1;
      if (k == t) {
        base = first * track.mode->stride;
      } else {
        const CueTrack& previous = tracks[k - 1];
        if (first < previous.index1) return ERROR_OBJECT_WRONG_TYPE;
        const uint64_t previousFirst = previous.index0 != kNoIndex ? previous.index0 : previous.index1;
        base += (first - previousFirst) * previous.mode->stride;
      }
      const uint64_t offset = base + (track.index1 - first) * track.mode->stride;
      uint64_t count = 0;
      if (k + 1 < end) {
        const CueTrack& next = tracks[k + 1];
        const uint64_t nextFirst = next.index0 != kNoIndex ? next.index0 : next.index1;
        if (nextFirst < track.index1) return ERROR_OBJECT_WRONG_TYPE;
        count = nextFirst - track.index1;
      } else if (files[f].binary) {
        const uint64_t size = static_cast<uint64_t>(sizes[f]);
        // The last track runs to the end of its file, in whole sectors.
        if (offset > size || (size - offset) % track.mode->stride != 0) return ERROR_OBJECT_WRONG_TYPE;
        count = (size - offset) / track.mode->stride;
      }
      if (track.session != session) {
        for (uint16_t s = session + 1; s <= track.session; ++s) gaps += SessionGap(s);
        session = track.session;
      }
      gaps += track.pregap;
      if (files[f].binary) {
        Track out;
        out.session = track.session;
        out.number = track.number;
        out.audio = track.mode->audio;
        out.file = listIndex[f];
        out.offset = offset;
        out.stride = track.mode->stride;
        out.userDataOffset = CdUserDataOffset(track.mode->cdMode, track.mode->stride);
        out.count = count;
        out.startLba = static_cast<int64_t>(fileLba + gaps + track.index1);
        list.tracks.push_back(out);
      }
      gaps += track.postgap;
      fileFrames = track.index1 + count;
    }
    fileLba += fileFrames;
    t = end;
  }
  return RESULT_OK;
}
