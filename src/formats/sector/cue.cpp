// Cue sheets: FILE, TRACK and INDEX lines place each track in its file.
// INDEX times count frames from the start of the current FILE; the bytes
// before a frame are the frames of each earlier track of the file times that
// track's own sector size, so a 2048-byte track followed by 2352-byte audio
// in one file is placed right.
#include <cstring>
#include <string>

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
  uint32_t line;     // the FILE line, counted from 1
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
  uint32_t line = 0;     // the TRACK line, counted from 1
};

using Fault = DescriptorFault;

// A track's number as the sheet writes it, "02".
std::string TrackName(uint8_t number) { return (number < 10 ? "0" : "") + std::to_string(number); }

bool Is(const std::string& word, const char* keyword) { return Stricmp(word.c_str(), keyword) == 0; }

// Disc addresses a later session starts past the previous one's last
// sector: the lead-out (90 s after the first session, 30 s after later
// ones), the next lead-in (60 s) and the first track's 2 s pregap.
uint64_t SessionGap(uint16_t session) { return session == 2 ? 11400 : 6900; }

// "FILE name type": the file the next tracks lie in. An unquoted name with
// blanks in it comes as several words; BINARY and MOTOROLA files hold raw
// sectors (MOTOROLA with its audio big-endian), WAVE, AIFF
// and MP3 files audio in a form of their own.
int32_t ReadFileLine(const DescriptorPlace& at, const std::vector<std::string>& words, std::vector<CueFile>& files) {
  if (words.size() < 3) return Refused(at, Fault::CueFileWords);
  if (files.size() >= kMaxCueFiles) return Refused(at, Fault::CueTooManyFiles);
  std::string name = words[1];
  for (size_t i = 2; i + 1 < words.size(); ++i) name += " " + words[i];
  const std::string& type = words.back();
  bool binary = Is(type, "BINARY") || Is(type, "MOTOROLA");
  if (!binary && !Is(type, "WAVE") && !Is(type, "AIFF") && !Is(type, "MP3"))
    return Refused(at, Fault::CueFileType, type);
  files.push_back({name, binary, at.line});
  return RESULT_OK;
}

// "TRACK nn mode": a track of the current FILE, numbered 1..99 in rising
// order, in a mode of the table (a data track only in a file of sectors).
int32_t ReadTrackLine(const DescriptorPlace& at, const std::vector<std::string>& words,
                      const std::vector<CueFile>& files, uint16_t session, std::vector<CueTrack>& tracks) {
  uint64_t number = 0;
  if (files.empty()) return Refused(at, Fault::CueTrackBeforeFile);
  if (words.size() != 3) return Refused(at, Fault::CueTrackWords);
  if (tracks.size() >= kMaxCueTracks) return Refused(at, Fault::TooManyTracks);
  if (!ParseDecimal(words[1], 99, number) || number == 0) return Refused(at, Fault::TrackNumber, words[1]);
  if (!tracks.empty() && number <= tracks.back().number) return Refused(at, Fault::TrackOrder, words[1]);
  const CueMode* mode = nullptr;
  for (const CueMode& m : kCueModes)
    if (Is(words[2], m.name)) mode = &m;
  if (mode == nullptr) return Refused(at, Fault::TrackMode, words[2]);
  if (!files.back().binary && !mode->audio) return Refused(at, Fault::CueDataInAudioFile, words[2]);
  CueTrack track{};
  track.file = static_cast<uint32_t>(files.size() - 1);
  track.session = session;
  track.number = static_cast<uint8_t>(number);
  track.mode = mode;
  track.index0 = track.index1 = kNoIndex;
  track.line = at.line;
  tracks.push_back(track);
  return RESULT_OK;
}

// "INDEX nn m:s:f": 00 the pregap stored before the track, 01 where the
// track starts, 02..99 marks inside it. Each comes once, in order of time,
// 00 before 01 and the marks after it.
int32_t ReadIndexLine(const DescriptorPlace& at, const std::vector<std::string>& words,
                      const std::vector<CueFile>& files, std::vector<CueTrack>& tracks) {
  uint64_t number = 0, frames = 0;
  if (tracks.empty()) return Refused(at, Fault::BeforeTrack, "INDEX " + (words.size() > 1 ? words[1] : std::string()));
  if (words.size() != 3) return Refused(at, Fault::CueIndexWords);
  // An INDEX belongs to the track of the current FILE.
  if (tracks.back().file + 1 != files.size()) return Refused(at, Fault::CueIndexInLaterFile, words[1]);
  if (!ParseDecimal(words[1], 99, number)) return Refused(at, Fault::CueIndexNumber, words[1]);
  if (!ParseMsf(words[2], frames)) return Refused(at, Fault::BadTime, words[2]);
  CueTrack& track = tracks.back();
  if (number == 0) {
    if (track.index0 != kNoIndex || track.index1 != kNoIndex) return Refused(at, Fault::CueIndex0Order);
    track.index0 = frames;
  } else if (number == 1) {
    if (track.index1 != kNoIndex || (track.index0 != kNoIndex && frames < track.index0))
      return Refused(at, Fault::CueIndex1Order);
    track.index1 = frames;
  } else if (track.index1 == kNoIndex || frames < track.index1) {
    return Refused(at, Fault::CueIndexMarkOrder, words[1]);
  }
  return RESULT_OK;
}

// The lines as FILE, TRACK and INDEX records, with each track's PREGAP and
// POSTGAP and the session "REM SESSION nn" (rising) puts it in.
// "PREGAP m:s:f" or "POSTGAP m:s:f": frames of the current track that no
// file stores.
int32_t ReadGapLine(const DescriptorPlace& at, const std::vector<std::string>& words, std::vector<CueTrack>& tracks) {
  uint64_t frames = 0;
  if (tracks.empty()) return Refused(at, Fault::BeforeTrack, words[0]);
  if (words.size() != 2) return Refused(at, Fault::CueGapWords, words[0]);
  if (!ParseMsf(words[1], frames)) return Refused(at, Fault::BadTime, words[1]);
  (Is(words[0], "PREGAP") ? tracks.back().pregap : tracks.back().postgap) = frames;
  return RESULT_OK;
}

int32_t ParseCue(const std::string& descriptorName, const std::vector<std::string>& lines, std::vector<CueFile>& files,
                 std::vector<CueTrack>& tracks) {
  std::vector<std::string> words;
  uint16_t session = 1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const DescriptorPlace at{descriptorName, static_cast<uint32_t>(i + 1)};
    if (!SplitWords(lines[i], words)) return Refused(at, Fault::QuoteOpen);
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    int32_t rc = RESULT_OK;
    if (Is(keyword, "FILE")) {
      rc = ReadFileLine(at, words, files);
    } else if (Is(keyword, "TRACK")) {
      rc = ReadTrackLine(at, words, files, session, tracks);
    } else if (Is(keyword, "INDEX")) {
      rc = ReadIndexLine(at, words, files, tracks);
    } else if (Is(keyword, "PREGAP") || Is(keyword, "POSTGAP")) {
      rc = ReadGapLine(at, words, tracks);
    } else if (Is(keyword, "REM")) {
      if (words.size() >= 3 && Is(words[1], "SESSION")) {
        uint64_t number = 0;
        if (!ParseDecimal(words[2], 99, number) || number < session) return Refused(at, Fault::CueSession, words[2]);
        session = static_cast<uint16_t>(number);
      }
    }
    // CATALOG, FLAGS, ISRC, TITLE, PERFORMER, SONGWRITER, CDTEXTFILE and
    // the like are about the music, not where the sectors are.
    if (rc != RESULT_OK) return rc;
  }
  if (tracks.empty()) return Refused(DescriptorPlace(descriptorName), Fault::NoTrack);
  for (const CueTrack& track : tracks)
    if (track.index1 == kNoIndex)
      return Refused(DescriptorPlace(descriptorName, track.line), Fault::CueNoIndex1, TrackName(track.number));
  return RESULT_OK;
}

// Where each cue FILE went in list.files, and its size; unused for the
// files whose audio is not stored as raw sectors.
int32_t ResolveFiles(const std::string& descriptorName, const std::vector<CueFile>& files, TrackList& list,
                     std::vector<uint32_t>& listIndex, std::vector<int64_t>& sizes) {
  listIndex.assign(files.size(), 0);
  sizes.assign(files.size(), 0);
  for (size_t f = 0; f < files.size(); ++f) {
    if (!files[f].binary) continue;
    std::string name;
    const DescriptorPlace at{descriptorName, files[f].line};
    if (int32_t rc = ResolveDataFile(at, files[f].name, "bin", list, name)) return rc;
    if (int32_t sizeRc = DataFileSize(at, name, sizes[f])) return sizeRc;
    listIndex[f] = static_cast<uint32_t>(list.files.size());
    list.files.push_back(name);
  }
  return RESULT_OK;
}

// The first stored frame of a track: INDEX 00, else INDEX 01.
uint64_t FirstFrame(const CueTrack& track) { return track.index0 != kNoIndex ? track.index0 : track.index1; }

// Where the tracks stand on the disc as the list is made: the disc address
// of the current file's frame 0, and the frames of PREGAP, POSTGAP and
// session gaps before the current track, which no file stores.
struct DiscPlace {
  uint64_t fileLba = 0;
  uint64_t gaps = 0;
  uint16_t session = 1;
};

// The frames of tracks[k] from INDEX 01 on, of the file's tracks ..end-1:
// up to the next track's first frame, the last one's to the end of a file
// of sectors, in whole sectors (none for audio in a file of its own form).
int32_t StoredFrames(const std::string& descriptorName, const std::vector<CueTrack>& tracks, size_t k, size_t end,
                     bool binary, uint64_t offset, int64_t fileSize, uint64_t& count) {
  const CueTrack& track = tracks[k];
  count = 0;
  if (k + 1 < end) {
    const CueTrack& next = tracks[k + 1];
    if (FirstFrame(next) < track.index1)
      return Refused(DescriptorPlace(descriptorName, next.line), Fault::TrackBeforePrevious, TrackName(next.number));
    count = FirstFrame(next) - track.index1;
  } else if (binary) {
    const uint64_t size = static_cast<uint64_t>(fileSize);
    // The last track runs to the end of its file, in whole sectors.
    const DescriptorPlace at{descriptorName, track.line};
    if (offset > size) return Refused(at, Fault::PastFileEnd, TrackName(track.number));
    if ((size - offset) % track.mode->stride != 0) return Refused(at, Fault::NotWholeSectors, TrackName(track.number));
    count = (size - offset) / track.mode->stride;
  }
  return RESULT_OK;
}

// Tracks t..end-1, which share file f, into the list. base: the byte where
// the current track's first stored frame lies.
int32_t PlaceFileTracks(const std::string& descriptorName, const std::vector<CueFile>& files,
                        const std::vector<CueTrack>& tracks, size_t t, size_t end, uint32_t listIndex, int64_t fileSize,
                        DiscPlace& place, TrackList& list) {
  const uint32_t f = tracks[t].file;
  uint64_t base = 0;
  uint64_t fileFrames = 0;
  for (size_t k = t; k < end; ++k) {
    const CueTrack& track = tracks[k];
    const uint64_t first = FirstFrame(track);
    if (k == t) {
      base = first * track.mode->stride;
    } else {
      const CueTrack& previous = tracks[k - 1];
      if (first < previous.index1)
        return Refused(DescriptorPlace(descriptorName, track.line), Fault::TrackBeforePrevious,
                       TrackName(track.number));
      base += (first - FirstFrame(previous)) * previous.mode->stride;
    }
    const uint64_t offset = base + (track.index1 - first) * track.mode->stride;
    uint64_t count = 0;
    if (int32_t rc = StoredFrames(descriptorName, tracks, k, end, files[f].binary, offset, fileSize, count)) return rc;
    if (track.session != place.session) {
      for (uint16_t s = place.session + 1; s <= track.session; ++s) place.gaps += SessionGap(s);
      place.session = track.session;
    }
    place.gaps += track.pregap;
    if (files[f].binary) {
      Track out;
      out.session = track.session;
      out.number = track.number;
      out.audio = track.mode->audio;
      out.file = listIndex;
      out.offset = offset;
      out.stride = track.mode->stride;
      out.userDataOffset = CdUserDataOffset(track.mode->cdMode, track.mode->stride);
      out.count = count;
      out.startLba = static_cast<int64_t>(place.fileLba + place.gaps + track.index1);
      list.tracks.push_back(out);
    }
    place.gaps += track.postgap;
    fileFrames = track.index1 + count;
  }
  place.fileLba += fileFrames;
  return RESULT_OK;
}

}  // namespace

int32_t ReadCue(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, descriptorName, lines)) return rc;
  std::vector<CueFile> files;
  std::vector<CueTrack> tracks;
  if (int32_t rc = ParseCue(descriptorName, lines, files, tracks)) return rc;
  std::vector<uint32_t> listIndex;
  std::vector<int64_t> sizes;
  if (int32_t rc = ResolveFiles(descriptorName, files, list, listIndex, sizes)) return rc;
  DiscPlace place;
  for (size_t t = 0; t < tracks.size();) {
    const uint32_t f = tracks[t].file;
    size_t end = t;
    while (end < tracks.size() && tracks[end].file == f) ++end;
    if (int32_t rc = PlaceFileTracks(descriptorName, files, tracks, t, end, listIndex[f], sizes[f], place, list))
      return rc;
    t = end;
  }
  return RESULT_OK;
}
