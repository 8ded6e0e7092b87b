#include "platform/libraries.h"

#include <bzlib.h>
#include <expat.h>
#include <lzma.h>
#include <zlib.h>

bool ZlibAvailable = false;
bool ExpatAvailable = false;
bool Bzip2Available = false;
bool LzmaAvailable = false;

void OpenOptionalLibraries() {
  // The shared objects are linked, so they are present whenever the program
  // runs; a version query still proves each one answers.
  ZlibAvailable = zlibVersion() != nullptr;
  ExpatAvailable = XML_ExpatVersion() != nullptr;
  Bzip2Available = BZ2_bzlibVersion() != nullptr;
  LzmaAvailable = lzma_version_string() != nullptr;
}
