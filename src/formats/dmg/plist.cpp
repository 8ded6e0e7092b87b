#include "formats/dmg/plist.h"

#include <algorithm>
#include <cstring>

#include "core/messages.h"
#include "formats/dmg/block_table.h"
#include "formats/dmg/dmg.h"
#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/utility.h"

namespace {

// The parser takes its memory from the system allocator like every other
// buffer of a conversion. Each block keeps its size in front, which realloc
// needs to copy the old contents.
constexpr size_t kSizeHeader = 16;

void* ExpatMalloc(size_t size) {
  if (size > SIZE_MAX - kSizeHeader) return nullptr;
  auto* block = static_cast<uint8_t*>(AllocVec(size + kSizeHeader, MEMF_SHARED));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + kSizeHeader;
}

void ExpatFree(void* memory) {
  if (memory != nullptr) FreeVec(static_cast<uint8_t*>(memory) - kSizeHeader);
}

void* ExpatRealloc(void* memory, size_t size) {
  if (memory == nullptr) return ExpatMalloc(size);
  size_t old;
  std::memcpy(&old, static_cast<uint8_t*>(memory) - kSizeHeader, sizeof old);
  void* grown = ExpatMalloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, memory, std::min(old, size));
  ExpatFree(memory);
  return grown;
}

const XML_Memory_Handling_Suite kExpatMemory = {ExpatMalloc, ExpatRealloc, ExpatFree};

DmgContext* ContextOf(void* context) { return static_cast<DmgContext*>(context); }

// Appends to text; the buffer doubles whenever it is too small, so a long
// property list costs linear time. The characters of one element come from
// the file, so they cannot be more than the file holds: more can only come
// from entities that expand, and they are refused before the buffer grows
// past what the file could fill.
void AppendText(DmgContext* c, const char* characters, int32_t length) {
  if (length > c->textCapacity - c->textLength) {
    if (static_cast<uint64_t>(c->textLength) + static_cast<uint64_t>(length) > c->textLimit) {
      FailDmg(c, ERROR_OBJECT_WRONG_TYPE, 0, -1,
              "block table %u: its \"data\" element holds more characters than the file", c->tables + 1);
      return;
    }
    if (length > INT32_MAX - 1 - c->textLength) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
    int32_t needed = c->textLength + length;
    int32_t capacity = c->textCapacity > (INT32_MAX - 1) / 2 ? INT32_MAX - 1 : std::max(c->textCapacity * 2, 4096);
    capacity = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(capacity), c->textLimit));
    capacity = std::max(capacity, needed);
    VecPtr<char> grown = AllocArray<char>(static_cast<size_t>(capacity) + 1);
    if (!grown) {
      c->error = ERROR_NO_FREE_STORE;
      return;
    }
    CopyMem(c->text.get(), grown.get(), static_cast<size_t>(c->textLength));
    c->text = std::move(grown);
    c->textCapacity = capacity;
  }
  CopyMem(characters, c->text.get() + c->textLength, static_cast<size_t>(length));
  c->textLength += length;
  c->text[c->textLength] = '\0';
}

// A "data" element of the "blkx" array has ended: it is a block table,
// given as base64 text. White space in the text is how writers lay it out;
// any other stranger, or text that is not whole groups, is damage, which
// would otherwise shift every byte after it.
void FinishData(DmgContext* c) {
  int64_t n = 0;
  if (c->textLength > 0) {
    char* text = c->text.get();
    n = StripBase64(text) ? DecodeBase64(text, reinterpret_cast<uint8_t*>(text)) : -1;
  }
  c->textLength = 0;
  if (n < 0) {
    RefuseBlockTable(c, MSG_BAD_BLOCK_TABLE, "its base64 text is not valid");
    return;
  }
  TakeBlockTable(c, static_cast<uint32_t>(n));
}

constexpr char kBlkxKey[] = "blkx";

}  // namespace

// ---------------------------------------------------------------------------
// Marker search

int32_t MatchMarker(MarkerMatcher& matcher, const uint8_t* piece, int32_t n) {
  int32_t i = 0;
  while (i < n) {
    if (matcher.matched == 0) {
      // Nothing pending: only a "<" can start the marker.
      const void* hit = std::memchr(piece + i, matcher.marker[0], static_cast<size_t>(n - i));
      if (hit == nullptr) return -1;
      i = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - piece);
    }
    uint8_t b = piece[i];
    if (b != static_cast<uint8_t>(matcher.marker[matcher.matched])) matcher.matched = 0;
    if (b == static_cast<uint8_t>(matcher.marker[matcher.matched]) && ++matcher.matched == matcher.length) {
      matcher.matched = 0;
      return i;
    }
    ++i;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The parser and its callbacks

ParserOwner::ParserOwner() : parser(XML_ParserCreate_MM(nullptr, &kExpatMemory, nullptr)) {}

ParserOwner::~ParserOwner() {
  if (parser != nullptr) XML_ParserFree(parser);
}

const char* FindAttribute(const char* name, const char** attributes, const char* fallback) {
  for (; attributes[0] != nullptr; attributes += 2)
    if (Stricmp(attributes[0], name) == 0) return attributes[1];
  return fallback;
}

void PlistStartElement(void* context, const XML_Char* name, const XML_Char** attributes) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0) return;
  if (c->depth == 0) {
    if (Stricmp(name, "plist") == 0 && std::strcmp(FindAttribute("version", attributes, ""), "1.0") == 0)
      c->depth = 1;
    else
      FailDmg(c, ERROR_OBJECT_WRONG_TYPE, 0, -1, "the property list's root is \"%.40s\", not \"plist\" of version 1.0",
              name);
    return;
  }
  ++c->depth;
  // The element after a "blkx" key is its value; the first element to start
  // after the key either is it or lies outside the key's dictionary.
  if (c->blkxKeyDepth != 0) {
    if (c->depth == c->blkxKeyDepth && c->blkxDepth == 0 && Stricmp(name, "array") == 0) c->blkxDepth = c->depth;
    c->blkxKeyDepth = 0;
  }
  if (c->keyDepth == 0 && c->inData == 0 && Stricmp(name, "key") == 0) {
    c->keyDepth = c->depth;
    c->keyLength = 0;
  }
  if (c->inData == 0 && c->blkxDepth != 0 && c->depth > c->blkxDepth && Stricmp(name, "data") == 0) {
    c->inData = 1;
    c->dataDepth = c->depth;
  }
}

void PlistEndElement(void* context, const XML_Char* name) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0) return;
  if (c->keyDepth != 0 && c->depth == c->keyDepth) {
    if (c->keyLength == sizeof kBlkxKey - 1 && std::memcmp(c->keyText, kBlkxKey, sizeof kBlkxKey - 1) == 0)
      c->blkxKeyDepth = c->depth;
    c->keyDepth = 0;
  }
  if (c->blkxDepth != 0 && c->depth == c->blkxDepth) c->blkxDepth = 0;
  --c->depth;
  if (c->depth == 0) c->rootEnded = 1;
  if (c->inData != 0 && c->depth < c->dataDepth && Stricmp(name, "data") == 0) {
    c->inData = 0;
    FinishData(c);
  }
}

void PlistCharacterData(void* context, const XML_Char* characters, int length) {
  DmgContext* c = ContextOf(context);
  if (c->error != 0 || length <= 0) return;
  if (c->keyDepth != 0 && c->depth == c->keyDepth) {
    // Only a key of four characters matters: keyText keeps the first
    // seven, and the count stops at eight, which tells any longer one.
    constexpr int32_t kKept = sizeof c->keyText - 1;
    const int32_t room = std::max(kKept - c->keyLength, 0);
    CopyMem(characters, c->keyText + c->keyLength, static_cast<size_t>(std::min(room, length)));
    c->keyLength = std::min(c->keyLength + std::min(length, kKept + 1), kKept + 1);
    return;
  }
  if (c->inData == 0 || c->depth != c->dataDepth) return;
  AppendText(c, characters, length);
}
