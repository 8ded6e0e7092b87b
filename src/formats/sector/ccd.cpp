// CloneCD control files: INI text whose [Entry n] sections copy the disc's
// table of contents (session, point, control, PLBA) and whose [TRACK n]
// sections give each track's mode and indexes. The image beside it, with
// the same stem and the extension .img, holds raw 2352-byte sectors from
// disc address 0 on; on a multisession disc the gap between sessions (lead-
// out, lead-in) is not stored, so a track's place in the file is the sum of
// the stored lengths before it.
#include <algorithm>
#include <cstring>

#include "cdrom/sector.h"
#include "engine/job.h"
#include "engine/results.h"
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
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else return false;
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

}  // namespace

int32_t ReadCcd(FileHandle* file, const std::string& descriptorName, TrackList& list) {
  std::vector<std::string> lines;
  if (int32_t rc = ReadDescriptorLines(file, lines)) return rc;
  enum class Section { Other, Disc, Entry, Track } section = Section::Other;
  std::vector<CcdEntry> entries;
  std::vector<CcdTrackSection> trackSections;
  bool sawCloneCd = false, sawDisc = false;
  int64_t scrambled = 0;
  for (const std::string& raw : lines) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return ERROR_OBJECT_WRONG_TYPE;
      const std::string name = Trim(line.substr(1, line.size() - 2));
      section = Section::Other;
      if (Stricmp(name.c_str(), "CloneCD") == 0) sawCloneCd = true;
      if (Stricmp(name.c_str(), "Disc") == 0) {
        section = Section::Disc;
        sawDisc = true;
      } else if (Strnicmp(name.c_str(), "Entry ", 6) == 0) {
        if (entries.size() >= kMaxCcdEntries) return ERROR_OBJECT_WRONG_TYPE;
        section = Section::Entry;
        entries.emplace_back();
      } else if (Strnicmp(name.c_str(), "TRACK ", 6) == 0) {
        uint64_t number = 0;
        if (!ParseDecimal(Trim(name.substr(6)), 99, number) || number == 0) return ERROR_OBJECT_WRONG_TYPE;
        for (const CcdTrackSection& t : trackSections)
          if (t.number == number) return ERROR_OBJECT_WRONG_TYPE;
        section = Section::Track;
        trackSections.push_back({number, -1, -1, -1});
      }
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, equals));
    const std::string text = Trim(line.substr(equals + 1));
    int64_t value = 0;
    const bool numeric = ParseCcdNumber(text, value);
    const char* k = key.c_str();
    if (section == Section::Disc) {
      if (Stricmp(k, "DataTracksScrambled") == 0) {
        if (!numeric) return ERROR_OBJECT_WRONG_TYPE;
        scrambled = value;
      }
    } else if (section == Section::Entry) {
      CcdEntry& entry = entries.back();
      const bool known = Stricmp(k, "Session") == 0 || Stricmp(k, "Point") == 0 || Stricmp(k, "Control") == 0 ||
                         Stricmp(k, "PLBA") == 0;
      if (known && !numeric) return ERROR_OBJECT_WRONG_TYPE;
      if (Stricmp(k, "Session") == 0) {
        if (value < 1 || value > kMaxCcdSessions) return ERROR_OBJECT_WRONG_TYPE;
        entry.session = static_cast<uint64_t>(value);
        entry.hasSession = true;
      } else if (Stricmp(k, "Point") == 0) {
        if (value < 0 || value > 0xFF) return ERROR_OBJECT_WRONG_TYPE;
        entry.point = static_cast<uint64_t>(value);
        entry.hasPoint = true;
      } else if (Stricmp(k, "Control") == 0) {
        if (value < 0 || value > 0xFF) return ERROR_OBJECT_WRONG_TYPE;
        entry.control = static_cast<uint64_t>(value);
      } else if (Stricmp(k, "PLBA") == 0) {
        if (value < -150 || value > static_cast<int64_t>(kMaxCcdLba)) return ERROR_OBJECT_WRONG_TYPE;
        entry.plba = value;
        entry.hasPlba = true;
      }
    } else if (section == Section::Track) {
      CcdTrackSection& track = trackSections.back();
      const bool known = Stricmp(k, "MODE") == 0 || Stricmp(k, "INDEX 0") == 0 || Stricmp(k, "INDEX 1") == 0;
      if (known && (!numeric || value < -150 || value > static_cast<int64_t>(kMaxCcdLba)))
        return ERROR_OBJECT_WRONG_TYPE;
      if (Stricmp(k, "MODE") == 0) track.mode = value;
      if (Stricmp(k, "INDEX 0") == 0) track.index0 = value;
      if (Stricmp(k, "INDEX 1") == 0) track.index1 = value;
    }
  }
  if (!sawCloneCd || !sawDisc) return ERROR_OBJECT_WRONG_TYPE;
  // Scrambled data sectors are stored as the disc's surface holds them; their
  // user data is not where a sector's layout puts it.
  if (scrambled != 0) return ERROR_OBJECT_WRONG_TYPE;

  // The tracks by the table of contents, in disc order, with each session's
  // lead-out.
  struct Point {
    uint64_t session, number, control;
    int64_t plba;
  };
  std::vector<Point> points;
  std::vector<std::pair<uint64_t, int64_t>> leadOuts;  // {session, PLBA}
  for (const CcdEntry& entry : entries) {
    if (!entry.hasSession || !entry.hasPoint || !entry.hasPlba) return ERROR_OBJECT_WRONG_TYPE;
    if (entry.point >= 1 && entry.point <= 99) {
      for (const Point& p : points)
        if (p.number == entry.point) return ERROR_OBJECT_WRONG_TYPE;
      points.push_back({entry.session, entry.point, entry.control, entry.plba});
    } else if (entry.point == 0xA2) {
      for (const auto& l : leadOuts)
        if (l.first == entry.session) return ERROR_OBJECT_WRONG_TYPE;
      leadOuts.emplace_back(entry.session, entry.plba);
    }
  }
  if (points.empty()) return ERROR_OBJECT_WRONG_TYPE;
  std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.number < b.number; });
  for (size_t i = 1; i < points.size(); ++i)
    if (points[i].session < points[i - 1].session || points[i].plba <= points[i - 1].plba)
      return ERROR_OBJECT_WRONG_TYPE;

  std::string image;
  if (int32_t rc = ResolveDataFile(descriptorName, StemOf(descriptorName) + ".img", "img", list, image)) return rc;
  int64_t size = 0;
  if (int32_t rc = DataFileSize(image, size)) return rc;
  list.files.push_back(image);

  // The first stored sector of each track: INDEX 00 when its [TRACK]
  // section gives one (the pregap is stored), else INDEX 01; never before
  // disc address 0, where the file begins.
  auto sectionOf = [&](uint64_t number) -> const CcdTrackSection* {
    for (const CcdTrackSection& t : trackSections)
      if (t.number == number) return &t;
    return nullptr;
  };
  auto firstStored = [&](const Point& p) -> int64_t {
    const CcdTrackSection* t = sectionOf(p.number);
    int64_t first = t != nullptr && t->index0 >= 0 && t->index0 <= p.plba ? t->index0 : p.plba;
    return std::max<int64_t>(first, 0);
  };

  FileHandle* data = Open(image.c_str(), MODE_OLDFILE);
  if (data == nullptr) return FileFailure(image.c_str(), "the data file of %s", descriptorName.c_str());
  int32_t result = AdmitInputFile(data, image.c_str());
  uint64_t filePosition = 0;  // bytes stored before the current track's first stored sector
  for (size_t i = 0; i < points.size() && result == RESULT_OK; ++i) {
    const Point& p = points[i];
    const int64_t first = firstStored(p);
    int64_t end = 0;
    if (i + 1 < points.size() && points[i + 1].session == p.session) {
      end = firstStored(points[i + 1]);
    } else {
      auto leadOut = std::find_if(leadOuts.begin(), leadOuts.end(), [&](const auto& l) { return l.first == p.session; });
      if (leadOut == leadOuts.end()) {
        result = ERROR_OBJECT_WRONG_TYPE;
        break;
      }
      end = leadOut->second;
    }
    const int64_t index1 = std::max<int64_t>(p.plba, 0);
    if (end < index1 || first > index1) {
      result = ERROR_OBJECT_WRONG_TYPE;
      break;
    }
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
    const CcdTrackSection* section = sectionOf(p.number);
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
  Close(data);
  return result;
}
