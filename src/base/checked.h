// SPDX-License-Identifier: MIT
// Checked arithmetic on the sums of counts: the one saturating add.
#pragma once
#include <cstdint>

// a + b, held at UINT32_MAX. A sum of counts is only ever compared with a
// text length, which is below 2^31, so a sum past UINT32_MAX need only be
// known to be past it; the caller keeps a and b below 2^63 so that the
// addition itself cannot wrap.
inline uint32_t capped_sum(uint64_t a, uint64_t b)
{
    uint64_t total = a + b;
    return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
}
