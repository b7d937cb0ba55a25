// SPDX-License-Identifier: MIT
// What the model-based tests share: a seeded generator that gives the same
// numbers under every compiler, how many seeds a run takes, the shrinking
// of a failing sequence of operations to a short one, and its report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// splitmix64: the standard library's distributions differ between
// libraries, and a printed seed must replay anywhere.
struct model_rng {
    uint64_t state;
};

uint64_t rng_next(model_rng &r);

// A number in [0, n); 0 when n is 0.
uint64_t rng_below(model_rng &r, uint64_t n);

int64_t rng_between(model_rng &r, int64_t lo, int64_t hi);  // [lo, hi]

bool rng_chance(model_rng &r, int percent);

// The seeds a test runs: [first, first + count). By default 1 to `usual`;
// XPSTORIES_MODEL_SCALE=k runs k times as many, XPSTORIES_MODEL_SEED=s
// runs seed s alone, to replay a failure.
struct seed_range {
    uint64_t first;
    uint64_t count;
};
seed_range model_seeds(uint64_t usual);

// Shrinks a failing sequence: drops runs of operations, halving their
// length down to single ones, then replaces operations by the smaller
// forms `smaller` offers, as long as `fails` still holds; at most `tries`
// runs of `fails`.
template <typename Op, typename Fails, typename Smaller>
std::vector<Op> shrink_sequence(std::vector<Op> ops, Fails fails, Smaller smaller, int tries)
{
    bool progress = true;
    while (progress && tries > 0) {
        progress = false;
        for (size_t chunk = ops.size() / 2 > 0 ? ops.size() / 2 : 1; chunk >= 1 && tries > 0; chunk /= 2) {
            for (size_t at = 0; at + chunk <= ops.size() && tries > 0;) {
                std::vector<Op> trial(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(at));
                trial.insert(trial.end(), ops.begin() + static_cast<std::ptrdiff_t>(at + chunk), ops.end());
                tries--;
                if (fails(trial)) {
                    ops = trial;
                    progress = true;
                } else {
                    at += chunk;
                }
            }
        }
        for (size_t i = 0; i < ops.size() && tries > 0; i++) {
            for (const Op &s : smaller(ops[i])) {
                std::vector<Op> trial = ops;
                trial[i] = s;
                tries--;
                if (fails(trial)) {
                    ops = trial;
                    progress = true;
                    break;
                }
                if (tries <= 0)
                    break;
            }
        }
    }
    return ops;
}

// The lines of a failure report: the seed, what differed, the sequence.
std::string failure_report(uint64_t seed, const std::string &setup, const std::string &difference,
                           const std::vector<std::string> &ops);

// The report of a seed whose sequence ops failed with difference: ops
// shrunk while run (the sequence's first difference, or "") still fails,
// the difference it gives then, and each of its operations as describe
// writes it.
template <typename Op, typename Run, typename Describe, typename Smaller>
std::string shrunk_failure_report(uint64_t seed, const std::string &setup, const std::string &difference,
                                  const std::vector<Op> &ops, Run run, Describe describe, Smaller smaller, int tries)
{
    std::vector<Op> shrunk = shrink_sequence(
        ops, [&run](const std::vector<Op> &t) { return !run(t).empty(); }, smaller, tries);
    std::vector<std::string> lines;
    for (const Op &op : shrunk)
        lines.push_back(describe(op));
    return failure_report(seed, setup, difference + "\nafter shrinking: " + run(shrunk), lines);
}

// The smaller forms of an operation, for sequences that have none.
template <typename Op> std::vector<Op> no_smaller_forms(const Op &)
{
    return {};
}
