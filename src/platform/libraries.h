// Availability of the two optional libraries. Both are linked in; start-up
// marks them present, and tests clear a flag to walk the paths a missing
// library takes.
#pragma once

extern bool ZlibAvailable;
extern bool ExpatAvailable;

// Called once by each program at start.
void OpenOptionalLibraries();
