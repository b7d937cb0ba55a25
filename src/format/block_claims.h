// SPDX-License-Identifier: MIT
// Which blocks a run has taken: the block map, the claim made one block at
// a time, and the hook through which the shortcuts' engine hears of each.
#pragma once
#include <cstdint>

// Who hears of claims made one at a time: claimed(user, k) after block k
// is newly claimed by claim_block. Off (claimed null) until the shortcuts'
// engine, which keeps a log of recent claims, installs itself; the main
// chain's blocks, marked with mark_blocks before any story is read, are
// not handed on.
struct claim_hook {
    void (*claimed)(void *user, int32_t block);
    void *user;
};

// What a run knows of which blocks are taken: block_map, one byte per
// block, 1 once claimed (entries only ever go from 0 to 1); while
// claim_on_entry holds, the stream reader claims the first block of every
// segment it enters; and the hook that hears of each claim.
struct block_claims {
    unsigned char *block_map;
    bool claim_on_entry;
    claim_hook hook;
};

inline bool block_claimed(const block_claims &c, int32_t k)
{
    return c.block_map[k] != 0;
}

// A block is claimed at most once, so the hook hears of it at most once.
inline void claim_block(block_claims &c, int32_t k)
{
    if (c.block_map[k] != 0)
        return;
    c.block_map[k] = 1;
    if (c.hook.claimed != nullptr)
        c.hook.claimed(c.hook.user, k);
}
void mark_blocks(block_claims &c, int32_t first, int32_t count);

// Installs hook (or, with claimed null, takes the hook out).
void set_claim_hook(block_claims &c, claim_hook hook);
