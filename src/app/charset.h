// Character sets of catalog texts, named by their IANA MIBenum, and the
// conversion of texts to UTF-8, the encoding the toolkit draws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr uint32_t MIB_US_ASCII = 3;
constexpr uint32_t MIB_ISO_8859_1 = 4;
constexpr uint32_t MIB_UTF_8 = 106;

// The MIBenum for a character set name as a catalog header writes it
// ("UTF-8", "ISO-8859-1", "latin1", "windows-1252"...); 0 when unknown.
uint32_t CharsetMib(std::string_view name);
// The name the system's converter knows a set by, or null for an unknown one.
const char* CharsetName(uint32_t mib);

// Converts text in the set mib to UTF-8. A byte that does not decode becomes
// U+FFFD; an incomplete sequence at the very end (a text cut to a buffer) is
// dropped. An unknown set keeps ASCII and replaces every other byte.
std::string ToUtf8(uint32_t mib, std::string_view text);
