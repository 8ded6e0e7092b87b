// DiscJuggler images (.cdi): the tracks' sectors back to back from byte 0,
// then a descriptor of the sessions and their tracks, then an 8-byte trailer
// that gives the descriptor's version and where it starts.
#pragma once

#include <cstdint>

struct FileHandle;

// The probe of the "cdi" row. With a trailer of a known version it reads
// the descriptor, hands the tracks to the job (SetJobTracks) and so picks the
// data track, which may lie in a later session; a descriptor that
// contradicts itself or the file is refused with 212, an image of audio
// tracks alone with MSG_NO_DATA_TRACK. Without such a trailer ProbeCdi's
// fixed layouts apply, as for every image without a descriptor.
int32_t ProbeCdiTracks(FileHandle* input);
