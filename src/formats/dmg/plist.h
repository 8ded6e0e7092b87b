// The property list of an Apple disk image: finding it in the file and
// handing it to expat. The callbacks themselves are in dmg.h.
#pragma once

#include <expat.h>

#include <cstdint>

constexpr char kXmlMarker[] = "<?xml ";
constexpr int32_t kXmlMarkerLength = 6;
constexpr char kPlistEndMarker[] = "</plist>";
constexpr int32_t kPlistEndMarkerLength = 8;

// Finds a marker in a stream read piece by piece; the count of bytes matched
// carries over from one piece to the next. Both markers start with "<" and
// hold no second "<", so resetting on a mismatch never misses an occurrence.
struct MarkerMatcher {
  const char* marker;
  int32_t length;
  int32_t matched;
};

// The index of the byte of piece that completes the marker, or -1.
int32_t MatchMarker(MarkerMatcher& matcher, const uint8_t* piece, int32_t n);

// An expat parser that takes its memory from the system allocator like
// every other buffer of a conversion, freed when it goes away; parser is
// null when memory ran out.
struct ParserOwner {
  XML_Parser parser = nullptr;
  ParserOwner();
  ParserOwner(const ParserOwner&) = delete;
  ParserOwner& operator=(const ParserOwner&) = delete;
  ~ParserOwner();
};
