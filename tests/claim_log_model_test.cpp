// SPDX-License-Identifier: MIT
// The block map and a log of recent claims kept through its claim hook,
// as the shortcuts' engine keeps one, against a set of claimed blocks and
// a vector of the claims made since the log was last read: the same
// sequence of claims, plain markings and readings on both.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "format/block_claims.h"
#include "model_check.h"

namespace {

enum class log_call { claim, mark, read, test };

struct log_op {
    log_call call;
    int32_t block;
    int32_t count;  // blocks a marking covers
};

std::string describe(const log_op &op)
{
    char line[96];
    switch (op.call) {
    case log_call::claim:
        std::snprintf(line, sizeof line, "claim_block(%d)", op.block);
        break;
    case log_call::mark:
        std::snprintf(line, sizeof line, "mark_blocks(%d, %d)", op.block, op.count);
        break;
    case log_call::read:
        std::snprintf(line, sizeof line, "read the log and empty it");
        break;
    case log_call::test:
        std::snprintf(line, sizeof line, "block_claimed(%d)", op.block);
        break;
    }
    return line;
}

std::string list_text(const std::vector<int32_t> &v)
{
    std::string text = "[";
    for (int32_t b : v)
        text += (text.size() > 1 ? " " : "") + std::to_string(b);
    return text + "]";
}

// Blocks the hook heard of since the log was last read, in order, up to
// its room.
struct test_log {
    int32_t *blocks;
    int32_t count;
    int32_t room;
};

void log_claim(void *user, int32_t block)
{
    test_log &log = *static_cast<test_log *>(user);
    if (log.count < log.room)
        log.blocks[log.count++] = block;
}

// A run over `blocks` blocks whose log has room for `room` claims (0: no
// hook installed).
std::string run_sequence(int32_t blocks, int32_t room, const std::vector<log_op> &ops)
{
    std::vector<unsigned char> map(static_cast<size_t>(blocks), 0);
    std::vector<int32_t> log_room(static_cast<size_t>(room) + 1, -1);
    test_log recent_claims{log_room.data(), 0, room};
    block_claims c{map.data(), false, claim_hook{nullptr, nullptr}};
    if (room > 0)
        set_claim_hook(c, claim_hook{log_claim, &recent_claims});
    std::vector<bool> claimed(static_cast<size_t>(blocks), false);
    std::vector<int32_t> since;  // claims since the last reading
    std::string difference;
    for (const log_op &op : ops) {
        auto b = static_cast<size_t>(op.block);
        if (op.call == log_call::claim) {
            if (!claimed[b] && static_cast<int32_t>(since.size()) < room)
                since.push_back(op.block);
            claimed[b] = true;
            claim_block(c, op.block);
        } else if (op.call == log_call::mark) {
            for (int32_t k = op.block; k < op.block + op.count; k++)
                claimed[static_cast<size_t>(k)] = true;
            mark_blocks(c, op.block, op.count);
        } else if (op.call == log_call::read) {
            std::vector<int32_t> got(recent_claims.blocks, recent_claims.blocks + recent_claims.count);
            if (got != since)
                difference = describe(op) + ": the vector holds " + list_text(since) + ", the log " + list_text(got);
            since.clear();
            recent_claims.count = 0;
        } else if (block_claimed(c, op.block) != claimed[b]) {
            difference = describe(op) + ": the set says " + (claimed[b] ? "claimed" : "unclaimed");
        }
        if (difference.empty() && log_room[static_cast<size_t>(room)] != -1)
            difference = describe(op) + ": the log wrote past its room";
        if (!difference.empty())
            break;
    }
    for (int32_t k = 0; difference.empty() && k < blocks; k++)
        if ((map[static_cast<size_t>(k)] != 0) != claimed[static_cast<size_t>(k)])
            difference = "block " + std::to_string(k) + " differs in the map at the end";
    return difference;
}

log_op random_op(model_rng &r, int32_t blocks)
{
    auto near_ends = [&]() {
        uint64_t c = rng_below(r, 4);
        return c == 0 ? 0 : c == 1 ? blocks - 1 : static_cast<int32_t>(rng_below(r, static_cast<uint64_t>(blocks)));
    };
    log_op op{log_call::claim, near_ends(), 1};
    uint64_t c = rng_below(r, 100);
    if (c < 50)
        return op;
    if (c < 60) {
        op.call = log_call::mark;
        op.count = static_cast<int32_t>(rng_between(r, 0, blocks - op.block));
    } else if (c < 75) {
        op.call = log_call::read;
    } else {
        op.call = log_call::test;
    }
    return op;
}

TEST(ClaimLogModel, SeededSequencesAgreeWithAVectorOfClaims)
{
    seed_range seeds = model_seeds(2000);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        auto blocks = static_cast<int32_t>(rng_between(r, 1, rng_chance(r, 50) ? 4 : 300));
        // The scan gives the log room for every block; a smaller room and
        // no log at all are the other states the log can be in.
        uint64_t c = rng_below(r, 4);
        int32_t room = c == 0 ? 0 : c == 1 ? static_cast<int32_t>(rng_between(r, 1, blocks)) : blocks;
        int64_t length = rng_between(r, 1, 3 * int64_t{blocks} + 10);
        std::vector<log_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r, blocks));
        std::string difference = run_sequence(blocks, room, ops);
        if (difference.empty())
            continue;
        ADD_FAILURE() << shrunk_failure_report(
            seed, std::to_string(blocks) + " blocks, room for " + std::to_string(room) + " claims", difference, ops,
            [&](const std::vector<log_op> &t) { return run_sequence(blocks, room, t); }, describe,
            no_smaller_forms<log_op>, 4000);
        return;
    }
}

// Every sequence of up to five claims, markings of one block and readings
// over three blocks, with no log, a log of one claim and a log for every block.
TEST(ClaimLogModel, EveryShortSequenceOverThreeBlocks)
{
    std::vector<log_op> alphabet;
    for (int32_t b = 0; b < 3; b++) {
        alphabet.push_back(log_op{log_call::claim, b, 1});
        alphabet.push_back(log_op{log_call::mark, b, 1});
    }
    alphabet.push_back(log_op{log_call::read, 0, 1});
    for (int32_t room : {0, 1, 3})
        for (size_t length = 1; length <= 5; length++) {
            size_t total = 1;
            for (size_t i = 0; i < length; i++)
                total *= alphabet.size();
            for (size_t code = 0; code < total; code++) {
                std::vector<log_op> ops;
                for (size_t c = code, i = 0; i < length; i++, c /= alphabet.size())
                    ops.push_back(alphabet[c % alphabet.size()]);
                ops.push_back(log_op{log_call::read, 0, 1});
                std::string difference = run_sequence(3, room, ops);
                ASSERT_EQ(difference, "") << "room " << room << ", sequence " << code << " of length " << length;
            }
        }
}

}  // namespace
