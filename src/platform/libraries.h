// Availability of the optional libraries. All are linked in; start-up
// marks them present, and tests clear a flag to walk the paths a missing
// library takes.
#pragma once

extern bool ZlibAvailable;
extern bool ExpatAvailable;
extern bool Bzip2Available;  // bzip2 chunks of Apple disk images
extern bool LzmaAvailable;   // LZMA (.xz) chunks of Apple disk images

// Called once by each program at start.
void OpenOptionalLibraries();
