/*
 * Turns what is known of an image, or of its failure, into a report for people or a JSON object
 * for programs. FactsText and FactsJson lay out the same ImageFacts, and the stored size is the
 * one figure they fetch themselves, from the file system at the time of the call. JobNotes and
 * ErrorJson read the global JobState instead, so they must be called while it still describes the
 * job in question. Nothing here prints; each function returns its text. The JSON is put together
 * by hand, so every string has to pass through JsonString, NameMembers or Hex.
 */
#include "cli/info.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "cli/names.h"
#include "core/facts.h"
#include "core/messages.h"
#include "engine/job.h"
#include "platform/dos.h"
#include "platform/utility.h"

namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The parameter is unsigned, so a signed value must be checked before it is passed: -1 would print
// as 18446744073709551615.
std::string Number(uint64_t value) { return std::to_string(value); }

// "1 block", "2 blocks": a count and its noun, in the singular for one.
std::string Counted(uint64_t count, const char* noun) { return Number(count) + " " + noun + (count == 1 ? "" : "s"); }

// The bytes of the image's files together, -1 when one cannot be looked at.
int64_t StoredSize(const ImageFacts& f) {
  int64_t total = 0;
  for (const std::string& file : f.files) {
    struct stat st {};
    // One file that fails makes the whole total unknown, as a partial sum would pass for the real
    // size. The callers then leave the line out or write null. An empty list gives 0, and a file
    // listed twice counts twice.
    if (::stat(file.c_str(), &st) != 0) return -1;
    total += st.st_size;
  }
  return total;
}

// A JSON string, always well-formed UTF-8: quotes, backslashes and control
// characters (C0, DEL, C1, and the line and paragraph separators a script
// reader may end a line at) escaped, other characters as they are, so a
// UTF-8 name stays readable, and each byte of no UTF-8 character replaced
// by U+FFFD. changed, when given, tells whether a byte was replaced.
std::string JsonString(const std::string& text, bool* changed = nullptr) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t size = Utf8Sequence(bytes + at, text.size() - at, code);
    // Only one byte is skipped, so reading resumes at the very next one: the bytes 41 FF 42 become
    // A, U+FFFD, B.
    if (size == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // The flag is only ever set, never cleared, so the caller has to start it at false.
      if (changed != nullptr) *changed = true;
      ++at;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      // Four digits are enough because the highest code that gets here is 0x2029. Backslash, u,
      // four digits and the final null take 7 of the 8 bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      out += escape;
    } else {
      // The character's original bytes are copied, not encoded anew from code.
      out.append(text, at, size);
    }
    at += size;
  }
  return out + "\"";
}

// The bytes of text in hexadecimal, two lower-case digits each.
std::string Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    // The high half comes first, so the byte 0xE9 gives "e9". With an unsigned c both indexes stay
    // within 0 to 15.
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// "key":"text" for a name of the file system or of the image, which may be
// any bytes: and when it is no UTF-8 text, its bytes as they are beside it
// as "key_hex", so a program can still find the file.
std::string NameMembers(const char* key, const std::string& text) {
  // For the key "file" and the bytes 61 FF, this gives "file" with a and U+FFFD, then "file_hex"
  // with "61ff". No comma is put before or after the members; the caller adds those.
  bool changed = false;
  std::string members = "\"" + std::string(key) + "\":" + JsonString(text, &changed);
  if (changed) members += ",\"" + std::string(key) + "_hex\":\"" + Hex(text) + "\"";
  return members;
}

// The offset counts from the start of the file or, with offsetInData, from the start of the data
// in it; the wording keeps the two apart.
std::string TrackLine(const TrackFacts& t) {
  std::string line = "    session " + Number(t.session) + " track " + Number(t.number) + ": " +
                     (t.audio ? "audio" : "data") + ", " + Counted(t.sectors, "sector") + " of " + Number(t.stride) +
                     " bytes at byte " + Number(t.offset) + " of " + (t.offsetInData ? "the data in " : "") +
                     Quoted(t.file);
  if (!t.audio) line += ", user data at " + Number(t.userDataOffset);
  if (t.chosen) line += " (the ISO)";
  return line + "\n";
}

}  // namespace

std::string Percent(int64_t part, int64_t whole) {
  char text[32];
  // A whole of zero or less gives "0.0%" instead of a division by zero.
  std::snprintf(text, sizeof text, "%.1f%%", whole > 0 ? 100.0 * static_cast<double>(part) / whole : 0.0);
  return text;
}

std::string HumanSize(int64_t bytes) {
  static const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The units are powers of 1000: 734003200 is divided twice to 734.0032 and prints as "734.0 MB".
  // The bound of 4 keeps unit inside kUnits, so larger sizes stay in TB.
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // Below 1000 the exact integer is printed, without a decimal.
  if (unit == 0)
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// The conditions are independent, so several notes may come together, in this order; the list is
// empty when none holds.
std::vector<std::string> JobNotes() {
  std::vector<std::string> notes;
  if (!JobState.standIn.empty())
    notes.push_back(Quoted(JobState.standIn) + " stood in for " + Quoted(JobState.standInFor) +
                    ", which the descriptor names and which is not there");
  if (JobState.noIsoFileSystem)
    notes.push_back(
        "no ISO 9660 file system was found on the data track; the ISO holds the track's user data as "
        "stored");
  if (JobState.absoluteAddresses)
    notes.push_back("the file system uses absolute addresses (a multisession disc); a mount may fail");
  return notes;
}

std::string FactsText(const std::string& image, const ImageFacts& f) {
  std::string text = Quoted(image) + ": " + Upper(f.format) + " image";
  if (!f.version.empty()) text += ", version " + f.version;
  if (f.encrypted) text += ", encrypted";
  text += "\n";
  // A negative isoSize means the size is not known yet; 0 is a real size and is printed.
  if (f.isoSize >= 0)
    text += "  ISO: " + Number(static_cast<uint64_t>(f.isoSize)) + " bytes (" + HumanSize(f.isoSize) + ")\n";
  else
    text += "  ISO: its size is known only by converting\n";
  if (!f.compression.empty()) {
    text += "  compression: " + f.compression;
    // A blockSize of 0 means there are no block figures to give, and the compression stands alone.
    if (f.blockSize != 0) text += ", " + Counted(f.blocks, "block") + " of " + Number(f.blockSize) + " bytes";
    text += "\n";
  }
  if (const int64_t stored = StoredSize(f); stored >= 0) {
    text += "  stored: " + Number(static_cast<uint64_t>(stored)) + " bytes (" + HumanSize(stored) + ") in " +
            Counted(f.files.size(), "file");
    // The share needs an ISO size above 0, which leaves out both an unknown and an empty ISO.
    if (f.isoSize > 0) text += ", " + Percent(stored, f.isoSize) + " of the ISO";
    text += "\n";
  }
  if (!f.tableMask.empty()) text += "  chunk table: masked, each byte " + f.tableMask + "\n";
  if (f.sectorSize != 0)
    text += "  sectors: " + Number(f.sectors) + " of " + Number(f.sectorSize) + " bytes from byte " +
            Number(f.startOffset) + ", user data at " + Number(f.userDataOffset) + "\n";
  if (!f.tracks.empty()) {
    text += "  tracks:\n";
    for (const TrackFacts& t : f.tracks) text += TrackLine(t);
  }
  text += "  files:";
  for (const std::string& file : f.files) text += " " + Quoted(file);
  text += "\n";
  for (const std::string& note : f.notes) text += "  note: " + note + "\n";
  return text;
}

// Apart from the "_hex" members, every key is written for every image, with null, an empty string,
// 0 or an empty array where there is nothing to tell. A reader can rely on the keys being there.
std::string FactsJson(const std::string& image, const ImageFacts& f) {
  std::string j = "{" + NameMembers("image", image) + ",\"format\":" + JsonString(f.format) +
                  ",\"version\":" + JsonString(f.version) +
                  ",\"iso_size\":" + (f.isoSize >= 0 ? Number(static_cast<uint64_t>(f.isoSize)) : "null") +
                  ",\"compression\":" + JsonString(f.compression) + ",\"block_size\":" + Number(f.blockSize) +
                  ",\"blocks\":" + Number(f.blocks) + ",\"encrypted\":" + (f.encrypted ? "true" : "false") +
                  ",\"table_mask\":" + JsonString(f.tableMask) + ",\"files\":[";
  // Beside them, when any is no UTF-8 text, each one's bytes (null for
  // those that are).
  std::string hex;
  bool changed = false;
  for (size_t i = 0; i < f.files.size(); ++i) {
    // A fresh flag for each file, since JsonString never clears it; changed remembers whether any
    // file needed it.
    bool replaced = false;
    j += (i ? "," : "") + JsonString(f.files[i], &replaced);
    // hex grows in step with the files array, so the same index means the same file: if only the
    // second of two names is not UTF-8, files_hex holds null and then that name's bytes.
    hex += std::string(i ? "," : "") + (replaced ? "\"" + Hex(f.files[i]) + "\"" : "null");
    changed = changed || replaced;
  }
  j += "]";
  if (changed) j += ",\"files_hex\":[" + hex + "]";
  // The bytes of all the files, and their share of the ISO's.
  const int64_t stored = StoredSize(f);
  // The buffer starts as the word null and is overwritten only when both sizes are usable. It goes
  // out without quotes, as a JSON null or a number: 350 stored bytes of a 700-byte ISO give
  // 0.5000.
  char ratio[32] = "null";
  if (stored >= 0 && f.isoSize > 0)
    std::snprintf(ratio, sizeof ratio, "%.4f", static_cast<double>(stored) / static_cast<double>(f.isoSize));
  j += ",\"stored_size\":" + (stored >= 0 ? Number(static_cast<uint64_t>(stored)) : "null") + ",\"ratio\":" + ratio;
  j += ",\"sector_size\":" + Number(f.sectorSize) + ",\"user_data_offset\":" + Number(f.userDataOffset) +
       ",\"start_offset\":" + Number(f.startOffset) + ",\"sectors\":" + Number(f.sectors) + ",\"tracks\":[";
  for (size_t i = 0; i < f.tracks.size(); ++i) {
    const TrackFacts& t = f.tracks[i];
    // The first piece is made a std::string because two character pointers cannot be joined with
    // +. The sector_size of a track is its stride, the figure TrackLine also gives as bytes per
    // sector.
    j += std::string(i ? "," : "") + "{\"session\":" + Number(t.session) + ",\"number\":" + Number(t.number) +
         ",\"audio\":" + (t.audio ? "true" : "false") + ",\"chosen\":" + (t.chosen ? "true" : "false") + "," +
         NameMembers("file", t.file) + ",\"offset\":" + Number(t.offset) +
         ",\"offset_in_data\":" + (t.offsetInData ? "true" : "false") + ",\"sector_size\":" + Number(t.stride) +
         ",\"user_data_offset\":" + Number(t.userDataOffset) + ",\"sectors\":" + Number(t.sectors) +
         ",\"start_lba\":" + std::to_string(t.startLba) + "}";
  }
  j += "],\"notes\":[";
  for (size_t i = 0; i < f.notes.size(); ++i) j += (i ? "," : "") + JsonString(f.notes[i]);
  return j + "]}";
}

// error is the caller's finished sentence, while code, message and reason give its parts
// separately so that a program need not take the sentence apart.
std::string ErrorJson(const std::string& image, int32_t code, const std::string& error) {
  const JobReason& reason = JobState.reason;
  const char* fault = DosErrorText(code);
  // The job's own message goes before the general text for the code. The null test matters,
  // because building a std::string from a null pointer is undefined; without either text the
  // message is empty.
  const std::string message = JobState.errorMessageId != 0 ? GetString(JobState.errorMessageId)
                              : fault != nullptr           ? fault
                                                           : "";
  std::string j = "{" + NameMembers("image", image) + ",\"error\":" + JsonString(error) +
                  ",\"code\":" + std::to_string(code) + ",\"message\":" + JsonString(message) +
                  ",\"reason\":" + (reason.Set() ? JsonString(reason.text) : "null") + "," +
                  NameMembers("file", reason.Set() && !reason.file.empty() ? reason.file : image);
  // Offset 0 is a real position and is written; a negative one means none was recorded, and the
  // key is then left out.
  if (reason.Set() && reason.offset >= 0) j += ",\"offset\":" + std::to_string(reason.offset);
  return j + "}";
}
