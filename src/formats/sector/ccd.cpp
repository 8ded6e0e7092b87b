// CloneCD control files: INI text whose [Entry n] sections copy the disc's
// table of contents (session, point, control, PLBA) and whose [TRACK n]
// sections give each track's mode and indexes. The image beside it, with
// the same stem and the extension .img, holds raw 2352-byte sectors from
// disc address 0 on; on a multisession disc the gap between sessions (lead-
// out, lead-in) is not stored, so a track's place in the file is the sum of
// the stored lengths before it.
#include <algorithm>
#include <cstring>
#include <string>

#include "cdrom/sector.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/sector/descriptors.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace {

constexpr size_t kMaxCcdEntries = 300;  // 99 tracks and three pointers per session, with room
constexpr uint16_t kMaxCcdSessions = 99;
constexpr uint32_t kRawSector = 2352;
// Disc addresses reach some 100 minutes on the largest CD; a bound that
// keeps every sum small.
constexpr uint64_t kMaxCcdLba = 1000000;

struct CcdEntry {
  uint64_t session = 0, point = 0, control = 0;
  int64_t plba = -1;
  bool hasSession = false, hasPoint = false, hasPlba = false;
  uint32_t line = 0;  // the [Entry n] line, counted from 1
};
struct CcdTrackSection {
  uint64_t number = 0;
  int64_t mode = -1;
  int64_t index0 = -1, index1 = -1;
};

// "0x1F" or "31"; a PLBA may be negative (the first pregap).
bool ParseCcdNumber(const std::string& text, int64_t& value) {
  std::string_view v = text;
  bool negative = false;
  if (!v.empty() && v[0] == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v.remove_prefix(2);
    if (v.empty() || v.size() > 8) return false;
    for (char c : v) {
      uint32_t digit;
      if (c >= '0' && c <= '9')
        digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        digit = static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
      magnitude = magnitude * 16 + digit;
    }
  } else if (!ParseDecimal(v, UINT32_MAX, magnitude)) {
    return false;
  }
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// What the lines say, before any check across them.
struct CcdFile {
  std::vector<CcdEntry> entries;  // the table of contents, as copied from the disc
  std::vector<CcdTrackSection> trackSections;
  bool sawCloneCd = false, sawDisc = false;  // both sections are in every CloneCD file
  int64_t scrambled = 0;                     // [Disc] DataTracksScrambled
  uint32_t scrambledLine = 0;                // the line that says so
};

using Fault = DescriptorFault;

enum class CcdSection { Other, Disc, Entry, Track };

bool IsKey(const std::string& key, const char* name) { return Stricmp(key.c_str(), name) == 0; }

// A "[name]" line: the section the keys after it belong to. An [Entry n]
// or [TRACK n] section starts a record; the number of an [Entry] says
// nothing (its Point does), a [TRACK]'s is the track's and is given once.
int32_t OpenSection(const DescriptorPlace& at, const std::string& line, CcdFile& ccd, CcdSection& section) {
  if (line.back() != ']') return Refused(at, Fault::CcdSectionName);
  const std::string name = Trim(line.substr(1, line.size() - 2));
  section = CcdSection::Other;
  if (Stricmp(name.c_str(), "CloneCD") == 0) ccd.sawCloneCd = true;
  if (Stricmp(name.c_str(), "Disc") == 0) {
    section = CcdSection::Disc;
    ccd.sawDisc = true;
  } else if (Strnicmp(name.c_str(), "Entry ", 6) == 0) {
    if (ccd.entries.size() >= kMaxCcdEntries) return Refused(at, Fault::CcdTooManyEntries);
    section = CcdSection::Entry;
    ccd.entries.emplace_back();
    ccd.entries.back().line = at.line;
  } else if (Strnicmp(name.c_str(), "TRACK ", 6) == 0) {
    uint64_t number = 0;
    const std::string given = Trim(name.substr(6));
    if (!ParseDecimal(given, 99, number) || number == 0) return Refused(at, Fault::TrackNumber, given);
    for (const CcdTrackSection& t : ccd.trackSections)
      if (t.number == number) return Refused(at, Fault::CcdTrackSectionTwice, given);
    section = CcdSection::Track;
    ccd.trackSections.push_back({number, -1, -1, -1});
  }
  return RESULT_OK;
}

// A key of an [Entry]: Session (1..99), Point (1..99 a track, 0xA0..0xA2
// the session's first and last track and its lead-out, others the disc's
// own pointers), Control (bit 2 set for data) and PLBA, the point's disc
// address (-150 is the first track's pregap). The other keys (ADR, the
// addresses as minutes, seconds and frames) are not needed to place a
// track.
// The key=value text is the word of each refusal.
int32_t ReadEntryKey(const DescriptorPlace& at, const std::string& key, const std::string& keyValue, bool numeric,
                     int64_t value, CcdEntry& entry) {
  const bool known = IsKey(key, "Session") || IsKey(key, "Point") || IsKey(key, "Control") || IsKey(key, "PLBA");
  if (known && !numeric) return Refused(at, Fault::NotANumber, keyValue);
  if (IsKey(key, "Session")) {
    if (value < 1 || value > kMaxCcdSessions) return Refused(at, Fault::CcdOutOfRange, keyValue);
    entry.session = static_cast<uint64_t>(value);
    entry.hasSession = true;
  } else if (IsKey(key, "Point")) {
    if (value < 0 || value > 0xFF) return Refused(at, Fault::CcdOutOfRange, keyValue);  // a byte on the disc
    entry.point = static_cast<uint64_t>(value);
    entry.hasPoint = true;
  } else if (IsKey(key, "Control")) {
    if (value < 0 || value > 0xFF) return Refused(at, Fault::CcdOutOfRange, keyValue);
    entry.control = static_cast<uint64_t>(value);
  } else if (IsKey(key, "PLBA")) {
    if (value < -150 || value > static_cast<int64_t>(kMaxCcdLba)) return Refused(at, Fault::CcdOutOfRange, keyValue);
    entry.plba = value;
    entry.hasPlba = true;
  }
  return RESULT_OK;
}

// A key of a [TRACK]: MODE (0 audio, 1 or 2 data), INDEX 0 (the stored
// pregap's disc address) and INDEX 1 (the track's); all disc addresses or
// small numbers, bounded as PLBA is.
int32_t ReadTrackKey(const DescriptorPlace& at, const std::string& key, const std::string& keyValue, bool numeric,
                     int64_t value, CcdTrackSection& track) {
  const bool known = IsKey(key, "MODE") || IsKey(key, "INDEX 0") || IsKey(key, "INDEX 1");
  if (known && !numeric) return Refused(at, Fault::NotANumber, keyValue);
  if (known && (value < -150 || value > static_cast<int64_t>(kMaxCcdLba)))
    return Refused(at, Fault::CcdOutOfRange, keyValue);
  if (IsKey(key, "MODE")) track.mode = value;
  if (IsKey(key, "INDEX 0")) track.index0 = value;
  if (IsKey(key, "INDEX 1")) track.index1 = value;
  return RESULT_OK;
}

// A "key=value" line of the current section; keys of other sections
// ([CloneCD], [CDText], [Session n]) and unknown keys are passed over.
int32_t ReadKey(const DescriptorPlace& at, const std::string& line, CcdSection section, CcdFile& ccd) {
  const size_t equals = line.find('=');
  if (equals == std::string::npos) return RESULT_OK;
  const std::string key = Trim(line.substr(0, equals));
  const std::string text = Trim(line.substr(equals + 1));
  int64_t value = 0;
  const bool numeric = ParseCcdNumber(text, value);
  const std::string keyValue = key + "=" + text;
  if (section == CcdSection::Disc) {
    if (IsKey(key, "DataTracksScrambled")) {
      if (!numeric) return Refused(at, Fault::NotANumber, keyValue);
      ccd.scrambled = value;
      ccd.scrambledLine = at.line;
    }
    return RESULT_OK;
  }
  if (section == CcdSection::Entry) return ReadEntryKey(at, key, keyValue, numeric, value, ccd.entries.back());
  if (section == CcdSection::Track) return ReadTrackKey(at, key, keyValue, numeric, value, ccd.trackSections.back());
  return RESULT_OK;
}

// The lines as records: blank lines and ";" comments skipped.
int32_t ParseCcd(const std::string& descriptorName, const std::vector<std::string>& lines, CcdFile& ccd) {
  CcdSection section = CcdSection::Other;
  for (size_t i = 0; i < lines.size(); ++i) {
    const DescriptorPlace at{descriptorName, static_cast<uint32_t>(i + 1)};
    const std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    const int32_t rc = line.front() == '[' ? OpenSection(at, line, ccd, section) : ReadKey(at, line, section, ccd);
    if (rc != RESULT_OK) return rc;
  }
  if (!ccd.sawCloneCd || !ccd.sawDisc) return Refused(DescriptorPlace(descriptorName), Fault::CcdNoSections);
  // Scrambled data sectors are stored as the disc's surface holds them; their
  // user data is not where a sector's layout puts it.
  if (ccd.scrambled != 0)
    return Refused(DescriptorPlace(descriptorName, ccd.scrambledLine), Fault::CcdScrambled,
                   std::to_string(ccd.scrambled));
  return RESULT_OK;
}

// A track of the table of contents.
struct Point {
  uint64_t session, number, control;
  int64_t plba;
  uint32_t line;  // its [Entry n] line
};
// Each session's lead-out: {session, PLBA}.
using LeadOuts = std::vector<std::pair<uint64_t, int64_t>>;

// The tracks by the table of contents, in disc order, with each session's
// lead-out. Every entry is whole; a track or a session's lead-out is given
// once; track numbers rise with sessions and disc addresses.
int32_t CheckEntries(const std::string& descriptorName, const std::vector<CcdEntry>& entries,
                     std::vector<Point>& points, LeadOuts& leadOuts) {
  for (const CcdEntry& entry : entries) {
    const DescriptorPlace at{descriptorName, entry.line};
    if (!entry.hasSession || !entry.hasPoint || !entry.hasPlba) return Refused(at, Fault::CcdEntryIncomplete);
    if (entry.point >= 1 && entry.point <= 99) {
      for (const Point& p : points)
        if (p.number == entry.point) return Refused(at, Fault::CcdPointTwice, std::to_string(entry.point));
      points.push_back({entry.session, entry.point, entry.control, entry.plba, entry.line});
    } else if (entry.point == 0xA2) {
      for (const auto& l : leadOuts)
        if (l.first == entry.session) return Refused(at, Fault::CcdLeadOutTwice, std::to_string(entry.session));
      leadOuts.emplace_back(entry.session, entry.plba);
    }
  }
  if (points.empty()) return Refused(DescriptorPlace(descriptorName), Fault::NoTrack);
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.number < b.number; });
  for (size_t i = 1; i < points.size(); ++i)
    if (points[i].session < points[i - 1].session || points[i].plba <= points[i - 1].plba)
      return Refused(DescriptorPlace(descriptorName, points[i].line), Fault::TrackOrder,
                     std::to_string(points[i].number));
  return RESULT_OK;
}

const CcdTrackSection* SectionOf(const CcdFile& ccd, uint64_t number) {
  for (const CcdTrackSection& t : ccd.trackSections)
    if (t.number == number) return &t;
  return nullptr;
}

// The first stored sector of a track: INDEX 00 when its [TRACK] section
// gives one (the pregap is stored), else INDEX 01; never before disc
// address 0, where the file begins.
int64_t FirstStored(const CcdFile& ccd, const Point& p) {
  const CcdTrackSection* t = SectionOf(ccd, p.number);
  int64_t first = t != nullptr && t->index0 >= 0 && t->index0 <= p.plba ? t->index0 : p.plba;
  return std::max<int64_t>(first, 0);
}

// Where the stored sectors of points[i] end: the next track's first stored
// sector in the same session, else the session's lead-out (false without
// one).
bool TrackEnd(const CcdFile& ccd, const std::vector<Point>& points, const LeadOuts& leadOuts, size_t i, int64_t& end) {
  const Point& p = points[i];
  if (i + 1 < points.size() && points[i + 1].session == p.session) {
    end = FirstStored(ccd, points[i + 1]);
    return true;
  }
  auto leadOut = std::find_if(leadOuts.begin(), leadOuts.end(), [&](const auto& l) { return l.first == p.session; });
  if (leadOut == leadOuts.end()) return false;
  end = leadOut->second;
  return true;
}

// The track list over the open image. filePosition counts the bytes stored
// before the current track's first stored sector: the sessions' gaps are
// not stored, so a track's place is the sum of the lengths before it.
int32_t PlaceTracks(const std::string& descriptorName, const CcdFile& ccd, const std::vector<Point>& points,
                    const LeadOuts& leadOuts, FileHandle* data, int64_t size, TrackList& list) {
  uint64_t filePosition = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    const DescriptorPlace at{descriptorName, p.line};
    const int64_t first = FirstStored(ccd, p);
    int64_t end = 0;
    if (!TrackEnd(ccd, points, leadOuts, i, end)) return Refused(at, Fault::CcdNoLeadOut, std::to_string(p.session));
    const int64_t index1 = std::max<int64_t>(p.plba, 0);
    if (end < index1 || first > index1) return Refused(at, Fault::CcdTrackEndsEarly, std::to_string(p.number));
    Track out;
    out.session = static_cast<uint16_t>(p.session);
    out.number = static_cast<uint8_t>(p.number);
    out.audio = (p.control & 0x04) == 0;
    out.file = 0;
    out.offset = filePosition + static_cast<uint64_t>(index1 - first) * kRawSector;
    out.stride = kRawSector;
    out.count = static_cast<uint64_t>(end - index1);
    out.startLba = index1;
    // The mode byte of the track's first sector says where its user data
    // starts; the MODE= line only when that sector is not in the file.
    const CcdTrackSection* section = SectionOf(ccd, p.number);
    out.userDataOffset = section != nullptr && section->mode == 2 ? kCdRawMode2UserDataAt : kCdRawMode1UserDataAt;
    uint8_t head[16];
    if (!out.audio && out.offset <= static_cast<uint64_t>(size) &&
        ChangeFilePosition(data, static_cast<int64_t>(out.offset), OFFSET_BEGINNING) &&
        Read(data, head, sizeof head) == static_cast<int32_t>(sizeof head)) {
      if (head[kCdModeByteAt] == 1) out.userDataOffset = kCdRawMode1UserDataAt;
      if (head[kCdModeByteAt] == 2) out.userDataOffset = kCdRawMode2UserDataAt;
    }
    list.tracks.push_back(out);
    filePosition += static_cast<uint64_t>(end - first) * kRawSector;
  }
  return RESULT_OK;
}

}  // namespace

int32_t ReadCcd(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, descriptorName, lines)) return rc;
  CcdFile ccd;
  if (int32_t rc = ParseCcd(descriptorName, lines, ccd)) return rc;
  std::vector<Point> points;
  LeadOuts leadOuts;
  if (int32_t rc = CheckEntries(descriptorName, ccd.entries, points, leadOuts)) return rc;

  // The image is the descriptor's stem with .img: no line names it.
  DescriptorPlace beside{descriptorName};
  beside.namesDataFile = false;
  std::string image;
  if (int32_t rc = ResolveDataFile(beside, StemOf(descriptorName) + ".img", "img", list, image)) return rc;
  int64_t size = 0;
  if (int32_t rc = DataFileSize(beside, image, size)) return rc;
  list.files.push_back(image);
  FileHandle* data = Open(image.c_str(), MODE_OLDFILE);
  if (data == nullptr) return DataFileFailure(beside, image);
  int32_t result = AdmitInputFile(data, image.c_str());
  if (result == RESULT_OK) result = PlaceTracks(descriptorName, ccd, points, leadOuts, data, size, list);
  Close(data);
  return result;
}
