// SPDX-License-Identifier: MIT
// The block map's claims made many blocks at a time, and the claim hook.
#include "format/block_claims.h"

#include <cstddef>
#include <cstring>

void set_claim_hook(block_claims &c, claim_hook hook)
{
    c.hook = hook;
}

void mark_blocks(block_claims &c, int32_t first, int32_t count)
{
    // Through a local pointer: a store through c.block_map could change
    // c.block_map itself as far as the compiler knows, so that a loop
    // storing through it reloads it after every byte instead of filling.
    unsigned char *map = c.block_map;
    if (count > 0)
        std::memset(map + first, 1, static_cast<size_t>(count));
}
