// SPDX-License-Identifier: MIT
// The seeded generator, the seed ranges and the failure report of the
// model-based tests.
#include "model_check.h"

#include <cstdlib>

// The state moves on by an odd constant modulo 2^64, so it passes through all 2^64 values before
// repeating, and a seed of 0 works like the others. The sequence depends on unsigned wraparound.
uint64_t rng_next(model_rng &r)
{
    uint64_t z = (r.state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

uint64_t rng_below(model_rng &r, uint64_t n)
{
    // The test for 0 avoids a division by zero, and in that case no number is drawn, so the state
    // stays as it was.
    return n == 0 ? 0 : rng_next(r) % n;
}

int64_t rng_between(model_rng &r, int64_t lo, int64_t hi)
{
    // Needs lo <= hi, with hi - lo fitting in an int64_t. For lo = -2 and hi = 3 the draw is below
    // 6, giving -2 to 3.
    return lo + static_cast<int64_t>(rng_below(r, static_cast<uint64_t>(hi - lo) + 1));
}

bool rng_chance(model_rng &r, int percent)
{
    return rng_below(r, 100) < static_cast<uint64_t>(percent);
}

// A positive number from the environment, or 0.
static uint64_t env_number(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // Text after the digits voids the whole value: "12x" gives 0, the same as unset.
    return *end == '\0' ? v : 0;
}

seed_range model_seeds(uint64_t usual)
{
    uint64_t one = env_number("XPSTORIES_MODEL_SEED");
    // Since 0 means unset, seed 0 cannot be replayed; the ranges below start at 1.
    if (one != 0)
        return seed_range{one, 1};
    uint64_t scale = env_number("XPSTORIES_MODEL_SCALE");
    return seed_range{1, usual * (scale == 0 ? 1 : scale)};
}

std::string failure_report(uint64_t seed, const std::string &setup, const std::string &difference,
                           const std::vector<std::string> &ops)
{
    std::string text = "seed " + std::to_string(seed) + " (replay: XPSTORIES_MODEL_SEED=" + std::to_string(seed) +
                       ")\n" + setup + "\n" + difference + "\nshortest failing sequence found (" +
                       std::to_string(ops.size()) + " operations):\n";
    for (size_t i = 0; i < ops.size(); i++)
        text += "  " + std::to_string(i + 1) + ". " + ops[i] + "\n";
    return text;
}
