#include "cli/info.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "cli/names.h"
#include "engine/facts.h"

namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// A JSON string: quotes, backslashes and control characters escaped; other
// bytes as they are, so a UTF-8 name stays readable.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TrackLine(const TrackFacts& t) {
  std::string line = "    session " + Number(t.session) + " track " + Number(t.number) + ": " +
                     (t.audio ? "audio" : "data") + ", " + Number(t.sectors) + " sectors of " + Number(t.stride) +
                     " bytes at byte " + Number(t.offset) + " of " + (t.offsetInData ? "the data in " : "") +
                     Quoted(t.file);
  if (!t.audio) line += ", user data at " + Number(t.userDataOffset);
  if (t.chosen) line += " (the ISO)";
  return line + "\n";
}

}  // namespace

std::string HumanSize(int64_t bytes) {
  static const char* kUnits[] = {"bytes", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1000 && unit < 4) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FactsText(const std::string& image, const ImageFacts& f) {
  std::string text = Quoted(image) + ": " + Upper(f.format) + " image";
  if (!f.version.empty()) text += ", version " + f.version;
  if (f.encrypted) text += ", encrypted";
  text += "\n";
  if (f.isoSize >= 0)
    text += "  ISO: " + Number(static_cast<uint64_t>(f.isoSize)) + " bytes (" + HumanSize(f.isoSize) + ")\n";
  else
    text += "  ISO: its size is known only by converting\n";
  if (!f.compression.empty()) {
    text += "  compression: " + f.compression;
    if (f.blockSize != 0) text += ", " + Number(f.blocks) + " blocks of " + Number(f.blockSize) + " bytes";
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
  return text + "\n";
}

std::string FactsJson(const std::string& image, const ImageFacts& f) {
  std::string j = "{\"image\":" + JsonString(image) + ",\"format\":" + JsonString(f.format) +
                  ",\"version\":" + JsonString(f.version) + ",\"iso_size\":" +
                  (f.isoSize >= 0 ? Number(static_cast<uint64_t>(f.isoSize)) : "null") +
                  ",\"compression\":" + JsonString(f.compression) + ",\"block_size\":" + Number(f.blockSize) +
                  ",\"blocks\":" + Number(f.blocks) + ",\"encrypted\":" + (f.encrypted ? "true" : "false") +
                  ",\"table_mask\":" + JsonString(f.tableMask) + ",\"files\":[";
  for (size_t i = 0; i < f.files.size(); ++i) j += (i ? "," : "") + JsonString(f.files[i]);
  j += "],\"sector_size\":" + Number(f.sectorSize) + ",\"user_data_offset\":" + Number(f.userDataOffset) +
       ",\"start_offset\":" + Number(f.startOffset) + ",\"sectors\":" + Number(f.sectors) + ",\"tracks\":[";
  for (size_t i = 0; i < f.tracks.size(); ++i) {
    const TrackFacts& t = f.tracks[i];
    j += std::string(i ? "," : "") + "{\"session\":" + Number(t.session) + ",\"number\":" + Number(t.number) +
         ",\"audio\":" + (t.audio ? "true" : "false") + ",\"chosen\":" + (t.chosen ? "true" : "false") +
         ",\"file\":" + JsonString(t.file) + ",\"offset\":" + Number(t.offset) +
         ",\"offset_in_data\":" + (t.offsetInData ? "true" : "false") + ",\"sector_size\":" +
         Number(t.stride) + ",\"user_data_offset\":" + Number(t.userDataOffset) + ",\"sectors\":" +
         Number(t.sectors) + ",\"start_lba\":" + std::to_string(t.startLba) + "}";
  }
  return j + "]}";
}

std::string ErrorJson(const std::string& image, const std::string& error) {
  return "{\"image\":" + JsonString(image) + ",\"error\":" + JsonString(error) + "}";
}
