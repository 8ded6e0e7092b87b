// The walk through a block table's chunks, with its compressed chunks
// decoded whole on the block pipeline ahead of the walk.
#pragma once

#include <cstdint>

#include "formats/dmg/dmg.h"

// Writes the entries of a table in order. Failures land in c->error.
void DecodeTableChunks(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst);
