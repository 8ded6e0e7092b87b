#include "app/file_filter.h"

#include "app/charset.h"
#include "app/tool_types.h"
#include "core/format_table.h"
#include "core/messages.h"

std::string DiscImagePattern() {
  std::string pattern = "*.{";
  for (const FormatEntry* row = FormatTable; row->extension != nullptr; ++row) {
    if (row != FormatTable) pattern += ',';
    pattern += row->extension;
  }
  return pattern + "}";
}

std::string FileFilters(uint32_t codeSet, const std::string& amigaPattern) {
  std::string filters;
  const std::string own = TranslatePattern(amigaPattern);
  // Labelled with the pattern itself, less the characters a toolkit menu
  // label gives a meaning ("|" and "/" split it, "&" marks a shortcut).
  if (!own.empty() && own != "*") {
    std::string label;
    for (char c : own)
      if (c != '|' && c != '/' && c != '&' && c != '\\' && c != '\t') label += c;
    filters += label + "\t" + own + "\n";
  }
  filters += ToUtf8(codeSet, GetString(MSG_DISC_IMAGES)) + "\t" + DiscImagePattern() + "\n";
  filters += ToUtf8(codeSet, GetString(MSG_ALL_FILES)) + "\t*";
  return filters;
}
