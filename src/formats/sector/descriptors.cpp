// What the descriptor readers share: bounded reading, names resolved inside
// the descriptor's folder, and the probes of the table rows.
#include "formats/sector/descriptors.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "core/format_table.h"
#include "core/job.h"
#include "core/results.h"
#include "formats/sector/sector.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace {

// The reasons' texts, each beside its fault.
struct FaultText {
  DescriptorFault fault;
  // May hold one "{}", which Refused fills with the word it is given; a word passed with a text
  // that has no "{}" is dropped.
  const char* text;
};
// A new fault needs its row here at the same position as in the enumeration, or the assertion
// below stops the build.
constexpr FaultText kFaultTexts[] = {
    {DescriptorFault::TooLarge, "the descriptor is larger than {} bytes"},
    {DescriptorFault::EndsEarly, "the descriptor ends before its size"},
    {DescriptorFault::LineTooLong, "the line is longer than {} bytes"},
    {DescriptorFault::TooManyLines, "more than {} lines"},
    {DescriptorFault::NulByte, "a NUL byte, which no text descriptor has"},
    {DescriptorFault::QuoteOpen, "a quote left open"},
    {DescriptorFault::NameLeavesFolder, "the data file's name {} leaves the descriptor's folder"},
    {DescriptorFault::CueFileWords, "FILE needs a name and a type"},
    {DescriptorFault::CueTooManyFiles, "more than 99 FILE lines"},
    {DescriptorFault::CueFileType, "FILE of type {}, not BINARY, MOTOROLA, WAVE, AIFF or MP3"},
    {DescriptorFault::CueTrackBeforeFile, "TRACK before FILE"},
    {DescriptorFault::CueTrackWords, "TRACK needs a number and a mode"},
    {DescriptorFault::TooManyTracks, "more than 99 tracks"},
    {DescriptorFault::TrackNumber, "track number {} is not 1..99"},
    {DescriptorFault::TrackOrder, "track {} is numbered no higher than the track before it"},
    {DescriptorFault::TrackMode, "unknown track mode {}"},
    {DescriptorFault::CueDataInAudioFile, "data track of mode {} in a file of audio"},
    {DescriptorFault::BeforeTrack, "{} before TRACK"},
    {DescriptorFault::CueIndexWords, "INDEX needs a number and a time"},
    {DescriptorFault::CueIndexInLaterFile, "INDEX {} belongs to a TRACK of an earlier FILE"},
    {DescriptorFault::CueIndexNumber, "index number {} is not 0..99"},
    {DescriptorFault::BadTime, "time {} is not m:s:f"},
    {DescriptorFault::CueIndex0Order, "INDEX 00 twice, or after INDEX 01"},
    {DescriptorFault::CueIndex1Order, "INDEX 01 twice, or before INDEX 00"},
    {DescriptorFault::CueIndexMarkOrder, "INDEX {} before INDEX 01"},
    {DescriptorFault::CueGapWords, "{} needs one time"},
    {DescriptorFault::CueSession, "REM SESSION {} is not 1..99, or lower than the session before it"},
    {DescriptorFault::NoTrack, "no track"},
    {DescriptorFault::CueNoIndex1, "TRACK {} has no INDEX 01"},
    {DescriptorFault::TrackBeforePrevious, "track {} starts before the track before it"},
    {DescriptorFault::PastFileEnd, "track {} starts past the end of its data file"},
    {DescriptorFault::NotWholeSectors, "track {} does not end on a whole sector of its data file"},
    {DescriptorFault::TocBracesTooDeep, "CD-TEXT braces nested deeper than 8"},
    {DescriptorFault::TocBraceStray, "'}' without '{'"},
    {DescriptorFault::TocBraceOpen, "a CD-TEXT block left open"},
    {DescriptorFault::TocTrackWords, "TRACK needs a mode, and at most a subchannel"},
    {DescriptorFault::TocSubchannel, "unknown subchannel {}"},
    {DescriptorFault::TocSilenceWords, "{} needs a time (m:s:f, or samples making whole frames)"},
    {DescriptorFault::TocPregapOrder, "PREGAP after the track's data or silence"},
    {DescriptorFault::TocSilenceTooLong, "silence longer than 9999 minutes"},
    {DescriptorFault::TocStartWords, "START takes at most one time"},
    {DescriptorFault::TocSecondPiece, "a second data piece in one track"},
    {DescriptorFault::TocPieceWords, "{} needs a file name and a start time"},
    {DescriptorFault::TocOffset, "offset {} is not a number of bytes"},
    {DescriptorFault::TocStartPastTrack, "START lies past the end of track {}"},
    {DescriptorFault::TocNoPiece, "data track {} has no data file"},
    {DescriptorFault::CcdSectionName, "a section name without ']'"},
    {DescriptorFault::CcdTooManyEntries, "more than 300 [Entry] sections"},
    {DescriptorFault::CcdTrackSectionTwice, "[TRACK {}] twice"},
    {DescriptorFault::NotANumber, "{} is not a number"},
    {DescriptorFault::CcdOutOfRange, "{} is out of range"},
    {DescriptorFault::CcdNoSections, "no [CloneCD] and [Disc] sections"},
    {DescriptorFault::CcdScrambled, "scrambled data tracks (DataTracksScrambled={})"},
    {DescriptorFault::CcdEntryIncomplete, "an [Entry] without Session, Point and PLBA"},
    {DescriptorFault::CcdPointTwice, "track {} twice in the table of contents"},
    {DescriptorFault::CcdLeadOutTwice, "the lead-out of session {} twice"},
    {DescriptorFault::CcdNoLeadOut, "session {} has no lead-out (Point=0xa2)"},
    {DescriptorFault::CcdTrackEndsEarly, "track {} ends before it starts"},
    {DescriptorFault::MdsSignature, "no MEDIA DESCRIPTOR signature"},
    {DescriptorFault::MdsVersion, "version {}, not 1"},
    {DescriptorFault::MdsSessionCount, "{} sessions, not 1..99"},
    {DescriptorFault::MdsPastEnd, "{} past the end of the descriptor"},
    {DescriptorFault::MdsNameUnended, "no NUL ends it before the end of the descriptor"},
    {DescriptorFault::MdsNameTooLong, "longer than {} bytes"},
    {DescriptorFault::MdsNameNotAscii, "not ASCII"},
    {DescriptorFault::MdsSessionNumber, "session number {} is not 1..99"},
    {DescriptorFault::MdsSectorSize, "sector size {}"},
};

// The table is in the order of the faults, so a fault is its own index.
constexpr bool InFaultOrder() {
  // Catches rows that are swapped or out of place: row 0 must hold the fault of value 0, row 1
  // that of value 1, and so on.
  for (size_t i = 0; i < std::size(kFaultTexts); ++i)
    if (static_cast<size_t>(kFaultTexts[i].fault) != i) return false;
  // Rows missing at the end pass the loop above, since the rows before them still match; only the
  // comparison with Count finds them.
  return std::size(kFaultTexts) == static_cast<size_t>(DescriptorFault::Count);
}
static_assert(InFaultOrder(), "a text for each fault, in the order of the faults");

// The descriptor's name without its folder, as the user sees it in a list.
std::string Leaf(const std::string& name) { return name.substr(FolderOf(name).size()); }

// "line 7" or "track block 2 of session 1 at byte 112"; empty for the
// descriptor as a whole.
std::string PlaceText(const DescriptorPlace& at) {
  // A line number takes precedence over a record and an offset. Lines count from 1, so 0 means
  // that the place has no line.
  if (at.line != 0) {
    std::string text = ReasonText("line {}");
    // The number goes in after the translation, so the lookup uses the fixed phrase. A phrase
    // without "{}" is kept as it is, because replace at npos would throw.
    if (const size_t hole = text.find("{}"); hole != std::string::npos) text.replace(hole, 2, std::to_string(at.line));
    return text;
  }
  std::string text = at.record;
  // Byte 0 is a real place, so only a negative offset means none. Record "footer" with offset 112
  // gives "footer at byte 112"; without a record it is "at byte 112".
  if (at.offset >= 0) text += (text.empty() ? "at byte " : " at byte ") + std::to_string(at.offset);
  return text;
}

}  // namespace

// Indexes the table directly, which holds only because the assertion keeps it in fault order.
// Count or a higher value gives an empty text.
const char* DescriptorFaultText(DescriptorFault fault) {
  const size_t i = static_cast<size_t>(fault);
  return i < std::size(kFaultTexts) ? kFaultTexts[i].text : "";
}

int32_t Refused(const DescriptorPlace& at, DescriptorFault fault, std::string_view word) {
  std::string rule = ReasonText(DescriptorFaultText(fault));  // translated before the word goes in
  // A word the rule names is a piece of its own ("footer", "session blocks"),
  // translated when it is one; a number or a name from the file stays.
  const std::string piece(word);
  if (const size_t hole = rule.find("{}"); hole != std::string::npos) rule.replace(hole, 2, ReasonText(piece.c_str()));
  const std::string place = PlaceText(at);
  // The texts are passed as arguments and not as the format, because names and words from the file
  // can contain a percent sign. The colon appears only when there is a place to put before it.
  return Refuse(ERROR_OBJECT_WRONG_TYPE, at.descriptor.c_str(), at.offset, "%s%s%s", place.c_str(),
                place.empty() ? "" : ": ", rule.c_str());
}

namespace {

// The system's words for a file's failure.
const char* SystemText(int32_t code) {
  // The system may have no text for a code; the general phrase keeps a null pointer from reaching
  // "%s".
  const char* text = SystemErrorText(code);
  return text != nullptr ? text : ReasonText("the file cannot be read");
}

// "named by disc.cue, line 2", or "the image of disc.ccd"; the phrase is
// translated before the names go in.
std::string NamedBy(const DescriptorPlace& at) {
  const std::string place = PlaceText(at);
  // The place is used only when the descriptor names the data file and a line, record or offset is
  // known. The first two phrases have a single "{}" for the descriptor's name.
  std::string text = ReasonText(!at.namesDataFile ? "the image of {}"
                                : place.empty()   ? "named by {}"
                                                  : "named by {}, {}");
  size_t hole = text.find("{}");
  if (hole != std::string::npos) {
    const std::string descriptor = Leaf(at.descriptor);
    text.replace(hole, 2, descriptor);
    // The search goes on behind the inserted name, so a "{}" within the file's own name is not
    // filled by mistake. In "named by {}, {}" the first hole is at 9; after "disc.cue" goes in,
    // the search resumes at 17.
    hole = text.find("{}", hole + descriptor.size());
    if (hole != std::string::npos) text.replace(hole, 2, place);
  }
  return text;
}

}  // namespace

// Reports a failure on the data file itself, with the descriptor and the place that named it as
// the added detail.
int32_t DataFileFailure(const DescriptorPlace& at, const std::string& name) {
  return FileFailure(name.c_str(), "%s", NamedBy(at).c_str());
}

// Reads the whole descriptor into bytes. The contents count only when RESULT_OK comes back: after
// a failed or short read the vector already has its full size.
int32_t ReadDescriptorBytes(FileHandle* file, const std::string& descriptorName, std::vector<uint8_t>& bytes) {
  const DescriptorPlace whole{descriptorName};
  const int64_t size = GetFileSize(file);
  if (size < 0) return FileFailure(descriptorName.c_str());
  // The limit is checked before the buffer is allocated, so an oversized file costs no memory. The
  // cast of the size to int32_t for Read relies on this limit too.
  if (size > kMaxDescriptorBytes) return Refused(whole, DescriptorFault::TooLarge, std::to_string(kMaxDescriptorBytes));
  bytes.assign(static_cast<size_t>(size), 0);
  if (!ChangeFilePosition(file, 0, OFFSET_BEGINNING)) return FileFailure(descriptorName.c_str());
  // An empty file is no error here. The reader of the format then refuses it for what it lacks, as
  // ParseCue does with "no track".
  if (size == 0) return RESULT_OK;
  const int32_t got = Read(file, bytes.data(), static_cast<int32_t>(size));
  if (got < 0) return FileFailure(descriptorName.c_str());
  if (got != size) return Refused(whole, DescriptorFault::EndsEarly);
  return RESULT_OK;
}

// Splits the descriptor at line feeds. Empty lines are kept, so lines[i] is line i + 1 of the
// file, the number that ParseCue gives in its reasons.
int32_t ReadDescriptorLines(FileHandle* file, const std::string& descriptorName, std::vector<std::string>& lines) {
  std::vector<uint8_t> bytes;
  if (int32_t rc = ReadDescriptorBytes(file, descriptorName, bytes)) return rc;
  size_t at = 0;
  // Skips a UTF-8 byte order mark, which would otherwise become part of the first word and keep
  // its keyword from matching.
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
  lines.clear();
  while (at < bytes.size()) {
    const uint8_t* begin = bytes.data() + at;
    const void* end = std::memchr(begin, '\n', bytes.size() - at);
    size_t length = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - begin) : bytes.size() - at;
    // Steps over the line feed, or one past the end when the last line has none, which ends the
    // loop. For the 4 bytes "a\r\nb", at goes from 0 to 3 and then to 5, giving the lines "a" and
    // "b". A line feed at the very end adds no empty line.
    at += length + 1;
    // Must come after the step above, which needs the length with the carriage return still
    // counted.
    if (length > 0 && begin[length - 1] == '\r') --length;
    const DescriptorPlace line{descriptorName, static_cast<uint32_t>(lines.size() + 1)};
    // Tested before the line is added, so exactly kMaxDescriptorLines lines are accepted and the
    // next one is refused under its own number.
    if (lines.size() >= kMaxDescriptorLines)
      return Refused(line, DescriptorFault::TooManyLines, std::to_string(kMaxDescriptorLines));
    if (length > kMaxDescriptorLine)
      return Refused(line, DescriptorFault::LineTooLong, std::to_string(kMaxDescriptorLine));
    // A NUL has no place in a text descriptor: a binary file named like one.
    if (std::memchr(begin, 0, length) != nullptr) return Refused(line, DescriptorFault::NulByte);
    lines.emplace_back(reinterpret_cast<const char*>(begin), length);
  }
  return RESULT_OK;
}

// Splits at blanks and tabs; a quoted part is one word without its quotes, and "" gives an empty
// word. FILE "my disc.bin" BINARY gives three words. On false, words still holds those found
// before the open quote.
bool SplitWords(std::string_view line, std::vector<std::string>& words) {
  words.clear();
  size_t at = 0;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    // Only a quote at the start of a word opens a quoted part. One in the middle of an unquoted
    // word stays as a plain character.
    if (c == '"') {
      const size_t close = line.find('"', at + 1);
      if (close == std::string_view::npos) return false;
      words.emplace_back(line.substr(at + 1, close - at - 1));
      at = close + 1;
      continue;
    }
    // A quoted word ends at its closing quote, so text directly after it starts a new word here
    // even without a blank between them.
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    words.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return true;
}

// Accepts digits alone, with no sign or blank; leading zeros are fine, so "02" gives 2. The value
// is written only on success, and callers can keep a default in it.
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

// Turns a time into frames, 75 to the second: "01:02:03" gives (1 * 60 + 2) * 75 + 3 = 4653. As
// with ParseDecimal, the result is untouched on failure.
bool ParseMsf(std::string_view text, uint64_t& frames) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  uint64_t m = 0, s = 0, f = 0;
  // The last part runs to the end of the text, so a third colon lands in it and fails as a
  // character that is no digit. Empty parts fail as well.
  if (!ParseDecimal(text.substr(0, first), kMaxMsfMinutes, m) ||
      !ParseDecimal(text.substr(first + 1, second - first - 1), 59, s) || !ParseDecimal(text.substr(second + 1), 74, f))
    return false;
  frames = (m * 60 + s) * 75 + f;
  return true;
}

// Opens the data file just long enough to admit and measure it. The size means something only when
// RESULT_OK is returned, because it is also set for a file that was refused.
int32_t DataFileSize(const DescriptorPlace& at, const std::string& name, int64_t& size) {
  FileHandle* file = Open(name.c_str(), MODE_OLDFILE);
  if (file == nullptr) return DataFileFailure(at, name);
  int32_t rc = AdmitInputFile(file, name.c_str());
  // The engine says why it refuses a file; this stands when it did not.
  if (rc != RESULT_OK) rc = Refuse(rc, name.c_str(), -1, "%s (%s)", SystemText(rc), NamedBy(at).c_str());
  size = GetFileSize(file);
  // A refusal by AdmitInputFile is kept; a failure to get the size is reported only for a file
  // that was admitted.
  if (rc == RESULT_OK && size < 0) rc = DataFileFailure(at, name);
  // Every path after a successful Open comes through here, so the handle is closed whatever rc
  // holds.
  Close(file);
  return rc;
}

namespace {

// A data file the descriptor names that is not there, or whose name leaves
// the descriptor's folder.
int32_t Unresolved(const DescriptorPlace& at, std::string_view inside, int32_t rc) {
  const std::string name(inside);
  // ERROR_OBJECT_NOT_FOUND is the only code reported as a missing file; every other one is
  // reported as a name that leaves the folder.
  if (rc != ERROR_OBJECT_NOT_FOUND) return Refused(at, DescriptorFault::NameLeavesFolder, name);
  // Nothing was resolved, so the path in the reason is built from the folder and the name as the
  // descriptor writes it.
  const std::string path = FolderOf(at.descriptor) + name;
  return Refuse(rc, path.c_str(), -1, "%s (%s)", SystemText(rc), NamedBy(at).c_str());
}

}  // namespace

// Looks for the file under the name given, and if it is missing, for one named after the
// descriptor, as when an image and its descriptor were renamed together. Success writes the path
// to resolved; failure is reported for the name the descriptor gave.
int32_t ResolveDataFile(const DescriptorPlace& at, std::string_view inside, const char* usualExtension, TrackList& list,
                        std::string& resolved) {
  const std::string& descriptorName = at.descriptor;
  const std::string folder = FolderOf(descriptorName);
  const int32_t rc = ResolveInFolder(folder, inside, resolved);
  if (rc == RESULT_OK) return RESULT_OK;
  // Only a missing file may be replaced by another. A name that leaves the folder is refused at
  // once.
  if (rc != ERROR_OBJECT_NOT_FOUND) return Unresolved(at, inside, rc);
  // A list gets one substitute at most. The same missing name receives it again, but a second,
  // different one is refused, since otherwise the tracks of two files would be read from a single
  // image.
  if (!list.standIn.empty()) {
    if (inside != list.standInFor) return Unresolved(at, inside, rc);
    resolved = list.standIn;
    return RESULT_OK;
  }
  // The named file's extension: after the last dot of its last part.
  const size_t part = inside.find_last_of("/\\");
  const std::string_view leaf = part == std::string_view::npos ? inside : inside.substr(part + 1);
  const size_t dot = leaf.rfind('.');
  const std::string stem = StemOf(descriptorName);
  std::vector<std::string> candidates;
  // The extension the descriptor gives is tried before the usual one: game.cue naming a missing
  // old.img looks for game.img, then game.bin. A name without a dot, or ending in one, leaves only
  // the usual extension.
  if (dot != std::string_view::npos && dot + 1 < leaf.size())
    candidates.push_back(stem + std::string(leaf.substr(dot)));
  candidates.push_back(stem + "." + usualExtension);
  const std::string descriptorLeaf = descriptorName.substr(FolderOf(descriptorName).size());
  for (const std::string& candidate : candidates) {
    // The descriptor itself holds no sectors.
    if (Stricmp(candidate.c_str(), descriptorLeaf.c_str()) == 0) continue;
    if (ResolveInFolder(folder, candidate, resolved) != RESULT_OK) continue;
    // Both fields are set together, so that a later call can tell whether it asks for the same
    // missing name.
    list.standInFor = std::string(inside);
    list.standIn = resolved;
    return RESULT_OK;
  }
  return Unresolved(at, inside, rc);
}

// Gives the data file's index in list.files and adds the file on its first use, so that several
// tracks can share one entry. sizes runs parallel to list.files; a caller must pass the same two
// on every call.
int32_t DataFileIndex(const DescriptorPlace& at, std::string_view inside, const char* usualExtension, TrackList& list,
                      std::vector<int64_t>& sizes, uint32_t& index) {
  std::string name;
  if (int32_t rc = ResolveDataFile(at, inside, usualExtension, list, name)) return rc;
  auto found = std::find(list.files.begin(), list.files.end(), name);
  if (found == list.files.end()) {
    int64_t size = 0;
    // The size is taken before either vector grows, so a failure leaves both at the same length.
    if (int32_t rc = DataFileSize(at, name, size)) return rc;
    list.files.push_back(name);
    sizes.push_back(size);
    // push_back may move the elements, which makes the old iterator invalid; it is taken anew from
    // the end.
    found = list.files.end() - 1;
  }
  index = static_cast<uint32_t>(found - list.files.begin());
  return RESULT_OK;
}

namespace {

using Reader = int32_t (*)(FileHandle*, const std::string&, TrackList&);

// For an input that is itself a descriptor. The job's old tracks are cleared first, so a reader
// that fails leaves none of them behind, and new ones are set only from a complete list.
int32_t ProbeDescriptor(FileHandle* input, Reader reader) {
  ClearJobTracks();
  TrackList list;
  if (int32_t rc = reader(input, JobState.inputName, list)) return rc;
  return SetJobTracks(input, std::move(list));
}

// A companion descriptor of the image: its name, and the reader of its kind.
struct Companion {
  // Without the dot, which is added when the name is put together.
  const char* extension;
  Reader reader;
};
// The order decides when several descriptors lie beside an image: the first one that names it is
// used.
constexpr Companion kCompanions[] = {{"cue", ReadCue}, {"toc", ReadToc}, {"ccd", ReadCcd}, {"mds", ReadMds}};

// For an input that is an image: tries each descriptor with the image's stem in its folder, and
// falls back to layoutProbe when none names the image.
int32_t ProbeWithCompanion(FileHandle* input, ProbeHandler layoutProbe) {
  ClearJobTracks();
  const std::string image = JobState.inputName;
  const std::string folder = FolderOf(image);
  const std::string stem = StemOf(image);
  for (const Companion& companion : kCompanions) {
    std::string name;
    // A companion that does not resolve is passed over. One that does resolve but cannot be
    // opened, admitted or read ends the probe with its reason instead of falling back to the
    // layouts.
    if (ResolveInFolder(folder, stem + "." + companion.extension, name) != RESULT_OK) continue;
    FileHandle* file = Open(name.c_str(), MODE_OLDFILE);
    const std::string leaf = Leaf(image);
    if (file == nullptr) return FileFailure(name.c_str(), "the descriptor beside %s", leaf.c_str());
    int32_t rc = AdmitInputFile(file, name.c_str());
    if (rc != RESULT_OK)
      rc = Refuse(rc, name.c_str(), -1, "%s (the descriptor beside %s)", SystemText(rc), leaf.c_str());
    // A new list for each companion, so files and a substitute name from one that was passed over
    // do not reach the next.
    TrackList list;
    if (rc == RESULT_OK) rc = companion.reader(file, name, list);
    Close(file);
    if (rc != RESULT_OK) return rc;
    // A descriptor that does not name this image describes some other one.
    const bool namesImage = std::any_of(list.files.begin(), list.files.end(),
                                        [&](const std::string& data) { return IsSameFile(input, data.c_str()); });
    if (!namesImage) continue;
    // Set only here, where the descriptor is a different file from the input; in ProbeDescriptor
    // the input is the descriptor.
    list.descriptor = name;
    return SetJobTracks(input, std::move(list));
  }
  // The position is set back to the start before the layout probe takes over the input.
  if (!ChangeFilePosition(input, 0, OFFSET_BEGINNING)) return FileFailure(nullptr);
  return layoutProbe(input);
}

}  // namespace

// These four take the descriptor as the input and have no fallback: what the reader refuses, the
// probe refuses.
int32_t ProbeCue(FileHandle* input) { return ProbeDescriptor(input, ReadCue); }
int32_t ProbeToc(FileHandle* input) { return ProbeDescriptor(input, ReadToc); }
int32_t ProbeCcd(FileHandle* input) { return ProbeDescriptor(input, ReadCcd); }
int32_t ProbeMds(FileHandle* input) { return ProbeDescriptor(input, ReadMds); }

// These three take the image as the input and differ only in the layout probe used when no
// companion names it; each tries all the kinds in kCompanions.
int32_t ProbeBinImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeBin); }
int32_t ProbeImgImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeImg); }
int32_t ProbeMdfImage(FileHandle* input) { return ProbeWithCompanion(input, ProbeMdf); }
