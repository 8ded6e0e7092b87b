// cdrdao TOC files: TRACK statements, each with at most one stored piece
// (DATAFILE, or FILE/AUDIOFILE with a start), unstored silence before it
// (PREGAP, SILENCE, ZERO) and a START mark where INDEX 01 lies. A DATAFILE
// without a "#offset" continues where the previous piece of that file ended.
#include <algorithm>
#include <string>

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
  uint32_t line = 0;    // the TRACK statement's line, counted from 1
};

using Fault = DescriptorFault;

// Drops comments and CD-TEXT blocks: the text of the line outside braces.
// Fault::Count (no fault) when the line is sound.
Fault StripLine(const std::string& line, uint32_t& depth, std::string& kept) {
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
      if (++depth > kMaxBraceDepth) return Fault::TocBracesTooDeep;
    } else if (c == '}') {
      if (depth == 0) return Fault::TocBraceStray;
      --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  return quoted ? Fault::QuoteOpen : Fault::Count;
}

// What the statements say so far, and the data files they name.
struct TocFile {
  const std::string& descriptorName;
  TrackList& list;
  std::vector<TocTrack> tracks;
  std::vector<int64_t> sizes;        // per data file in list.files
  std::vector<uint64_t> nextOffset;  // per data file: where a DATAFILE without "#offset" begins
};

// "TRACK mode [subchannel]": a new track; RW and RW_RAW store 96 bytes of
// subchannel data after each sector.
int32_t ReadTrack(const DescriptorPlace& at, const std::vector<std::string>& words, TocFile& toc) {
  if (words.size() < 2 || words.size() > 3) return Refused(at, Fault::TocTrackWords);
  if (toc.tracks.size() >= kMaxTocTracks) return Refused(at, Fault::TooManyTracks);
  TocTrack track;
  for (const TocMode& m : kTocModes)
    if (Is(words[1], m.name)) track.mode = &m;
  if (track.mode == nullptr) return Refused(at, Fault::TrackMode, words[1]);
  track.stride = track.mode->stride;
  track.line = at.line;
  if (words.size() == 3) {
    // Subchannel data stored after each sector.
    if (!Is(words[2], "RW") && !Is(words[2], "RW_RAW")) return Refused(at, Fault::TocSubchannel, words[2]);
    track.stride += 96;
  }
  toc.tracks.push_back(track);
  return RESULT_OK;
}

// PREGAP, SILENCE or ZERO: frames of silence not stored, before the piece
// or after it. PREGAP comes first, once, and puts START after itself; ZERO
// may name a mode and a subchannel before its length. A track's silence is
// bounded as a time is.
int32_t ReadSilence(const DescriptorPlace& at, const std::vector<std::string>& words, TocTrack& track) {
  const std::string& keyword = words[0];
  uint64_t frames = 0;
  if (words.size() < 2 || words.size() > 4 || !ParseTocTime(words.back(), true, frames))
    return Refused(at, Fault::TocSilenceWords, keyword);
  if (Is(keyword, "PREGAP") && (track.hasPiece || track.unstored != 0)) return Refused(at, Fault::TocPregapOrder);
  uint64_t& silence = track.hasPiece ? track.after : track.unstored;
  silence += frames;
  if (silence > kMaxMsfMinutes * 60 * 75) return Refused(at, Fault::TocSilenceTooLong);
  if (Is(keyword, "PREGAP")) track.start = track.unstored;
  return RESULT_OK;
}

// "START [time]": INDEX 01, at the given time from the track's start or,
// without one, where the track has come to.
int32_t ReadStart(const DescriptorPlace& at, const std::vector<std::string>& words, TocTrack& track) {
  if (words.size() > 2) return Refused(at, Fault::TocStartWords);
  uint64_t frames = track.unstored + track.frames + track.after;
  if (words.size() == 2 && !ParseTocTime(words[1], track.mode->audio, frames))
    return Refused(at, Fault::BadTime, words[1]);
  track.start = frames;
  return RESULT_OK;
}

// "DATAFILE name [#offset] [length]" or "FILE name [#offset] start
// [length]": the track's stored piece, inside its file. A DATAFILE
// without "#offset" goes on where the file's previous piece ended; a
// length of 0, or none, runs to the end of the file, in whole sectors.
int32_t ReadPiece(const DescriptorPlace& place, const std::vector<std::string>& words, TocFile& toc, TocTrack& track) {
  // One stored piece per track: a track in several pieces cannot be
  // described by one offset and count.
  if (track.hasPiece) return Refused(place, Fault::TocSecondPiece);
  if (words.size() < 2) return Refused(place, Fault::TocPieceWords, words[0]);
  const bool audio = track.mode->audio;
  const bool dataFile = Is(words[0], "DATAFILE");
  const std::string number = std::to_string(toc.tracks.size());
  uint32_t index = 0;
  if (int32_t rc = DataFileIndex(place, words[1], "bin", toc.list, toc.sizes, index)) return rc;
  if (toc.nextOffset.size() < toc.sizes.size()) toc.nextOffset.push_back(0);  // a file just added
  size_t at = 2;
  bool hasOffset = false;
  uint64_t offset = 0;
  if (at < words.size() && words[at].size() > 1 && words[at][0] == '#') {
    // Bounded so that a position in sectors past it still fits 64 bits.
    if (!ParseDecimal(std::string_view(words[at]).substr(1), UINT64_MAX >> 8, offset))
      return Refused(place, Fault::TocOffset, words[at]);
    hasOffset = true;
    ++at;
  }
  uint64_t position = hasOffset ? offset : (dataFile ? toc.nextOffset[index] : 0);
  if (!dataFile) {
    uint64_t startFrames = 0;
    if (at >= words.size()) return Refused(place, Fault::TocPieceWords, words[0]);
    if (!ParseTocTime(words[at], audio, startFrames)) return Refused(place, Fault::BadTime, words[at]);
    ++at;
    position += startFrames * track.stride;
  }
  const uint64_t size = static_cast<uint64_t>(toc.sizes[index]);
  if (position > size) return Refused(place, Fault::PastFileEnd, number);
  uint64_t frames = 0;
  if (at < words.size()) {
    if (at + 1 != words.size() || !ParseTocTime(words[at], audio, frames))
      return Refused(place, Fault::BadTime, words[at]);
  }
  if (frames == 0) {
    // No length, or 0: to the end of the file, in whole sectors.
    if ((size - position) % track.stride != 0) return Refused(place, Fault::NotWholeSectors, number);
    frames = (size - position) / track.stride;
  }
  track.hasPiece = true;
  track.file = index;
  track.offset = position;
  track.frames = frames;
  toc.nextOffset[index] = position + frames * track.stride;
  return RESULT_OK;
}

// One statement, its comments and CD-TEXT already dropped.
int32_t ReadStatement(const DescriptorPlace& at, const std::vector<std::string>& words, TocFile& toc) {
  const std::string& keyword = words[0];
  if (Is(keyword, "TRACK")) return ReadTrack(at, words, toc);
  if (toc.tracks.empty()) return RESULT_OK;  // CD_ROM, CATALOG and other disc-wide statements
  TocTrack& track = toc.tracks.back();
  if (Is(keyword, "PREGAP") || Is(keyword, "SILENCE") || Is(keyword, "ZERO")) return ReadSilence(at, words, track);
  if (Is(keyword, "START")) return ReadStart(at, words, track);
  if (Is(keyword, "DATAFILE") || Is(keyword, "FILE") || Is(keyword, "AUDIOFILE"))
    return ReadPiece(at, words, toc, track);
  // NO COPY, PRE_EMPHASIS, ISRC, INDEX and the like say nothing of where
  // the sectors are.
  return RESULT_OK;
}

// The lines as statements; every brace closed, and a track at least.
int32_t ParseToc(const std::vector<std::string>& lines, TocFile& toc) {
  std::vector<std::string> words;
  std::string kept;
  uint32_t depth = 0;
  uint32_t opened = 0;  // the line where the open CD-TEXT block began
  for (size_t i = 0; i < lines.size(); ++i) {
    const DescriptorPlace at{toc.descriptorName, static_cast<uint32_t>(i + 1)};
    const uint32_t before = depth;
    if (const Fault fault = StripLine(lines[i], depth, kept); fault != Fault::Count) return Refused(at, fault);
    if (before == 0 && depth != 0) opened = at.line;
    if (!SplitWords(kept, words)) return Refused(at, Fault::QuoteOpen);
    if (words.empty()) continue;
    if (int32_t rc = ReadStatement(at, words, toc)) return rc;
  }
  if (depth != 0) return Refused(DescriptorPlace(toc.descriptorName, opened), Fault::TocBraceOpen);
  if (toc.tracks.empty()) return Refused(DescriptorPlace(toc.descriptorName), Fault::NoTrack);
  return RESULT_OK;
}

// The track list: tracks are numbered from 1 in the order given and lie
// end to end on the disc, silence included. START lies inside the track,
// and inside its piece when past the silence before it; a data track has
// sectors stored.
int32_t PlaceTracks(const std::string& descriptorName, const std::vector<TocTrack>& tracks, TrackList& list) {
  uint64_t lba = 0;
  uint8_t number = 0;
  for (const TocTrack& track : tracks) {
    ++number;
    const DescriptorPlace at{descriptorName, track.line};
    const uint64_t length = track.unstored + track.frames + track.after;
    if (track.start > length) return Refused(at, Fault::TocStartPastTrack, std::to_string(number));
    if (track.hasPiece) {
      // INDEX 01 inside the stored piece moves its first sector on.
      const uint64_t skip = track.start > track.unstored ? track.start - track.unstored : 0;
      if (skip > track.frames) return Refused(at, Fault::TocStartPastTrack, std::to_string(number));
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
      return Refused(at, Fault::TocNoPiece, std::to_string(number));  // no sectors stored
    }
    lba += length;
  }
  return RESULT_OK;
}

}  // namespace

int32_t ReadToc(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, descriptorName, lines)) return rc;
  TocFile toc{descriptorName, list, {}, {}, {}};
  if (int32_t rc = ParseToc(lines, toc)) return rc;
  return PlaceTracks(descriptorName, toc.tracks, list);
}
