// zlib chunks inflated by worker threads on the block pool, ahead of the
// walk through their table.
#pragma once

#include <cstdint>

#include "formats/dmg/dmg.h"

// Decodes every entry of a table in order, with its zlib chunks inflated by
// the pool; false, having done nothing, when the table holds no chunk a
// batch can take.
bool DecodeTableOnPool(DmgContext* c, const uint8_t* table, uint32_t entries, uint64_t tableFirst);
