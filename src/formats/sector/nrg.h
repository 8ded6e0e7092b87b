// Nero images (.nrg): the track data, then a chain of chunks that describes
// the tracks, then a footer that says where the chain starts.
#pragma once

#include <cstdint>

struct FileHandle;

// The probe of the "nrg" row. With a footer ("NER5" and a 64-bit chain
// offset in the last 12 bytes, or "NERO" and a 32-bit one in the last 8) it
// reads the chain, hands the tracks to the job (SetJobTracks) and so picks
// the data track; a chain that contradicts itself or the file is refused
// with 212, an image of audio tracks alone with MSG_NO_DATA_TRACK. Without a
// footer the fixed layout of ProbeNrg applies, as for every image without a
// descriptor.
int32_t ProbeNrgTracks(FileHandle* input);
