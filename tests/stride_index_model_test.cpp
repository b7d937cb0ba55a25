// SPDX-License-Identifier: MIT
// The per-phase entry indexes against a plain array of the image's
// entries: the same sequence of failure searches, sums, nonzero searches,
// claims and applied claims on both, every answer compared. Images are
// laid out entry by entry, with their sizes, slice ends and failures on the
// indexes' chunk, region and bit-set boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "format/block_claims.h"
#include "format/entries.h"
#include "model_check.h"
#include "run/run.h"
#include "shortcuts/stride_index.h"
#include "test_state.h"

namespace {

constexpr int64_t chunk = 32;
constexpr int64_t region = 4096;
// Entries under one word of each level of the failure bit set.
constexpr int64_t bit_levels[] = {64, 4096, 262144};

// An image whose entries at one kind and phase are laid out on purpose;
// the other phases read the same bytes out of step.
struct image_plan {
    int32_t version;
    int32_t blocks;
    entry_kind kind;
    int32_t phase;
    uint64_t recipe;  // seed of the entries' numbers
};

int32_t entry_size(int32_t version)
{
    return version == 3 ? 6 : 8;
}

// Entries of a phase that lie wholly inside an image of `bytes` bytes.
int64_t entries_at_phase(int64_t bytes, int32_t eb, int32_t phase)
{
    return bytes >= phase + eb ? (bytes - phase) / eb : 0;
}

// An entry number on a boundary of the indexes, or near the image's ends,
// or anywhere: in [0, n].
int64_t boundary_entry(model_rng &r, int64_t n)
{
    int64_t v = 0;
    uint64_t choice = rng_below(r, 10);
    if (choice == 0) {
        v = rng_between(r, 0, n);
    } else if (choice == 1) {
        v = n - rng_between(r, 0, 2);
    } else if (choice == 2) {
        v = rng_between(r, 0, 2);
    } else {
        const int64_t units[] = {chunk, bit_levels[0], region, bit_levels[2]};
        int64_t unit = units[rng_below(r, choice >= 8 ? 4 : 3)];
        int64_t k = rng_chance(r, 30) ? n / unit : rng_between(r, 0, n / unit + 1);
        v = k * unit + rng_between(r, -2, 2);
    }
    return std::clamp<int64_t>(v, 0, n);
}

// The blocks that text entries name: a few, so that claims meet many entries.
std::vector<int32_t> named_pool(const image_plan &plan)
{
    model_rng r{plan.recipe ^ 0x5eedULL};
    std::vector<int32_t> pool = {0, plan.blocks - 1};
    for (int i = 0; i < 4; i++)
        pool.push_back(static_cast<int32_t>(rng_below(r, static_cast<uint64_t>(plan.blocks))));
    return pool;
}

void put_field(std::vector<unsigned char> &bytes, int64_t at, int32_t width, int64_t value)
{
    auto v = static_cast<uint32_t>(value);
    for (int32_t i = 0; i < width; i++)
        bytes[static_cast<size_t>(at + i)] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
}

void put_entry(std::vector<unsigned char> &bytes, const image_plan &plan, int64_t at, entry_fields f)
{
    int32_t narrow = plan.version == 3 ? 2 : 4;
    if (plan.kind == text_entry) {
        put_field(bytes, at, 4, f.first);
        put_field(bytes, at + 4, narrow, f.count);
    } else {
        put_field(bytes, at, narrow, f.first);
        put_field(bytes, at + narrow, 4, f.count);
    }
}

// How a region's counts are drawn: all zero, sparse, dense, or nonzero
// only on chunk and region edges. Runs use all four; text counts are 1 to 256.
int64_t count_for(model_rng &r, int mode, int64_t j)
{
    switch (mode) {
    case 0:
        return 0;
    case 1:
        return rng_chance(r, 2) ? rng_between(r, 1, 300) : 0;
    case 2:
        return rng_between(r, 0, 1000);
    default:
        return (j % chunk == 0 || j % chunk == chunk - 1) && rng_chance(r, 25) ? rng_between(r, 1, 9) : 0;
    }
}

entry_fields failing_fields(model_rng &r, const image_plan &plan)
{
    if (plan.kind == run_entry)
        return entry_fields{0, static_cast<int32_t>(-rng_between(r, 1, 3))};
    switch (rng_below(r, 4)) {
    case 0:
        return entry_fields{0, 5};
    case 1:
        return entry_fields{plan.blocks + 1, 5};
    case 2:
        return entry_fields{1, 0};
    default:
        return entry_fields{1, 257};
    }
}

std::vector<unsigned char> build_image(const image_plan &plan)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(plan.blocks) * block_size, 0);
    int32_t eb = entry_size(plan.version);
    int64_t n = entries_at_phase(static_cast<int64_t>(bytes.size()), eb, plan.phase);
    model_rng r{plan.recipe};
    std::vector<int32_t> pool = named_pool(plan);
    int mode = 0;
    for (int64_t j = 0; j < n; j++) {
        if (j % region == 0)
            mode = static_cast<int>(rng_below(r, 4));
        entry_fields f{0, 0};
        if (plan.kind == text_entry)
            f = entry_fields{pool[rng_below(r, pool.size())] + 1, static_cast<int32_t>(rng_between(r, 1, 256))};
        else
            f = entry_fields{static_cast<int32_t>(rng_below(r, 4)), static_cast<int32_t>(count_for(r, mode, j))};
        put_entry(bytes, plan, plan.phase + j * eb, f);
    }
    // Failures on the boundaries: none in many images, so that sums and
    // nonzero searches get long stretches free of failures.
    int64_t failures = rng_chance(r, 35) ? 0 : rng_between(r, 1, 5);
    for (int64_t i = 0; i < failures && n > 0; i++) {
        int64_t j = std::min(boundary_entry(r, n), n - 1);
        put_entry(bytes, plan, plan.phase + j * eb, failing_fields(r, plan));
    }
    return bytes;
}

enum class stride_call { first_failure, sum, next_nonzero, claim, apply };

struct stride_op {
    stride_call call;
    entry_kind kind;
    int32_t phase;
    int64_t from;
    int64_t to;
    int32_t block;
};

const char *kind_name(entry_kind k)
{
    return k == text_entry ? "text" : "run";
}

std::string describe(const stride_op &op)
{
    char line[160];
    switch (op.call) {
    case stride_call::claim:
        std::snprintf(line, sizeof line, "claim_block(test_reading().claims, %d)", op.block);
        break;
    case stride_call::apply:
        std::snprintf(line, sizeof line, "stride_claim(every text phase, %d)", op.block);
        break;
    default: {
        const char *name = op.call == stride_call::first_failure ? "stride_first_failure"
                           : op.call == stride_call::sum         ? "stride_sum"
                                                                 : "stride_next_nonzero";
        std::snprintf(line, sizeof line, "%s(%s phase %d, %lld, %lld)", name, kind_name(op.kind), op.phase,
                      static_cast<long long>(op.from), static_cast<long long>(op.to));
    }
    }
    return line;
}

std::string describe(const image_plan &plan)
{
    char line[160];
    std::snprintf(line, sizeof line, "version %d, %d blocks, %s entries laid out at phase %d, recipe %llu",
                  plan.version, plan.blocks, kind_name(plan.kind), plan.phase,
                  static_cast<unsigned long long>(plan.recipe));
    return line;
}

// The plain twin of one index: its entries, decoded from the image each
// time they are asked for, and the time each region was first touched.
struct plain_index {
    bool created = false;
    const unsigned char *first;
    int64_t count;
    std::vector<int64_t> filled_at;  // -1 while untouched
};

entry_fields plain_entry(const plain_index &p, entry_kind kind, int64_t j)
{
    return decode_entry(p.first + j * entry_bytes(test_reading().format_version), kind, test_reading().format_version);
}

// The plain twin of the whole run: every index, and when each block was
// claimed and its claim applied to the indexes.
struct plain_run {
    const doc_image *image;
    int32_t blocks;
    plain_index indexes[2][8];
    std::vector<int64_t> claimed_at;  // -1 while unclaimed
    std::vector<bool> applied;
    int64_t clock;
};

plain_index &plain_for(plain_run &m, entry_kind kind, int32_t phase)
{
    plain_index &p = m.indexes[kind][phase];
    if (!p.created) {
        p.created = true;
        p.first = m.image->bytes + phase;
        p.count = entries_at_phase(m.image->size, entry_bytes(test_reading().format_version), phase);
        p.filled_at.assign(static_cast<size_t>((p.count + region - 1) / region), -1);
    }
    return p;
}

void plain_touch(plain_run &m, plain_index &p, int64_t from, int64_t to)
{
    for (int64_t j = from; j < to; j++)
        if (p.filled_at[static_cast<size_t>(j / region)] < 0)
            p.filled_at[static_cast<size_t>(j / region)] = m.clock;
}

// Whether entry j of a text index names a block whose claim the index
// knows of: applied, or made before j's region was filled.
bool plain_fails(const plain_run &m, const plain_index &p, entry_kind kind, int64_t j)
{
    entry_fields f = plain_entry(p, kind, j);
    if (!entry_passes_alone(f, kind, m.blocks))
        return true;
    if (kind != text_entry)
        return false;
    auto b = static_cast<size_t>(f.first - 1);
    int64_t filled = p.filled_at[static_cast<size_t>(j / region)];
    return m.claimed_at[b] >= 0 && (m.applied[b] || m.claimed_at[b] < filled);
}

std::vector<std::pair<int32_t, int64_t>> found_by_claim;

// Each call's entries must come in ascending order, which the stab set
// relies on; one out of order is noted as entry -1.
void note_found(void *, stride_index &x, const int64_t *entries, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        found_by_claim.emplace_back(x.phase, i > 0 && entries[i] <= entries[i - 1] ? -1 : entries[i]);
}

std::string differs(const stride_op &op, long long want, long long got)
{
    return describe(op) + ": the plain array gives " + std::to_string(want) + ", the index " + std::to_string(got);
}

// A slice's ends, held inside the index's entries.
void clip(stride_op &op, int64_t n)
{
    op.to = std::clamp<int64_t>(op.to, 0, n);
    op.from = std::clamp<int64_t>(op.from, 0, op.to);
}

std::vector<std::string> *trace = nullptr;  // when set, gets each operation as it ran

void note(const stride_op &op)
{
    if (trace != nullptr)
        trace->push_back(describe(op));
}

std::string query(const doc_image &image, plain_run &m, stride_op op)
{
    plain_index &p = plain_for(m, op.kind, op.phase);
    stride_index *x = index_for(test_strides(), image, op.kind, op.phase);
    if (x == nullptr)
        return describe(op) + ": no index";
    clip(op, p.count);
    note(op);
    // The search for a failure fills regions in order as far as the one
    // that holds it; the other questions fill every region of the slice.
    bool in_order = op.call == stride_call::first_failure;
    if (!in_order)
        plain_touch(m, p, op.from, op.to);
    int64_t first = -1;
    if (op.call != stride_call::sum) {
        for (int64_t j = op.from; j < op.to && first < 0; j++) {
            if (in_order)
                plain_touch(m, p, j, j + 1);
            if (plain_fails(m, p, op.kind, j))
                first = j;
        }
    }
    if (op.call == stride_call::first_failure) {
        int64_t got = stride_first_failure(test_strides(), image, *x, op.from, op.to);
        if (got != first)
            return differs(op, first, got);
    } else if (op.call == stride_call::sum) {
        int64_t want = 0;
        for (int64_t j = op.from; j < op.to; j++)
            want += plain_entry(p, op.kind, j).count;
        int64_t got = stride_sum(test_strides(), image, *x, op.from, op.to);
        if (got != want)
            return differs(op, want, got);
    } else {
        int64_t want = op.from;
        while (want < op.to && plain_entry(p, op.kind, want).count == 0)
            want++;
        int64_t got = stride_next_nonzero(test_strides(), image, *x, op.from, op.to);
        // Asked only of slices free of failures.
        if (first < 0 && got != want)
            return differs(op, want, got);
    }
    return "";
}

std::string apply_claim(plain_run &m, const stride_op &op)
{
    auto b = static_cast<size_t>(op.block);
    if (m.claimed_at[b] < 0 || m.applied[b])
        return "";
    note(op);
    std::vector<std::pair<int32_t, int64_t>> want;
    for (int32_t phase = 0; phase < entry_bytes(test_reading().format_version); phase++) {
        const plain_index &p = m.indexes[text_entry][phase];
        if (!p.created)
            continue;
        for (int64_t j = 0; j < p.count; j++) {
            int64_t filled = p.filled_at[static_cast<size_t>(j / region)];
            if (filled < 0) {
                j += region - 1 - j % region;
                continue;
            }
            entry_fields f = plain_entry(p, text_entry, j);
            if (filled >= 0 && filled < m.claimed_at[b] && f.first == op.block + 1 &&
                entry_passes_alone(f, text_entry, m.blocks))
                want.emplace_back(phase, j);
        }
    }
    m.applied[b] = true;
    found_by_claim.clear();
    for (int32_t phase = 0; phase < entry_bytes(test_reading().format_version); phase++)
        stride_claim(test_reading().image, test_strides().at[text_entry][phase], op.block, note_found, nullptr);
    std::sort(found_by_claim.begin(), found_by_claim.end());
    if (found_by_claim != want)
        return describe(op) + ": the plain array finds " + std::to_string(want.size()) + " entries, the index " +
               std::to_string(found_by_claim.size());
    return "";
}

// Runs the sequence on a fresh index and its plain twin: the first
// difference, or "" when every answer agrees.
std::string run_sequence(const image_plan &plan, const std::vector<stride_op> &ops)
{
    std::vector<unsigned char> bytes = build_image(plan);
    doc_image image{bytes.data(), static_cast<int32_t>(bytes.size())};
    if (!start_run(test_run(), image, plan.version, nullptr))
        return "no block map";
    reset_stride_set(test_strides());
    plain_run m{&image,
                plan.blocks,
                {},
                std::vector<int64_t>(static_cast<size_t>(plan.blocks), -1),
                std::vector<bool>(static_cast<size_t>(plan.blocks), false),
                0};
    std::string difference;
    for (const stride_op &op : ops) {
        m.clock++;
        bool on_block = op.call == stride_call::claim || op.call == stride_call::apply;
        if (on_block && op.block >= plan.blocks)
            continue;  // a block of the image before it was halved
        if (op.call == stride_call::claim) {
            claim_block(test_reading().claims, op.block);
            note(op);
            if (m.claimed_at[static_cast<size_t>(op.block)] < 0)
                m.claimed_at[static_cast<size_t>(op.block)] = m.clock;
        } else if (op.call == stride_call::apply) {
            difference = apply_claim(m, op);
        } else {
            difference = query(image, m, op);
        }
        if (!difference.empty())
            break;
    }
    reset_stride_set(test_strides());
    finish_run(test_run());
    return difference;
}

image_plan random_plan(model_rng &r, int32_t version, entry_kind kind, uint64_t seed)
{
    image_plan plan{version, 1, kind, 0, seed * 7919};
    // Whole numbers of regions at phase 0: 128 blocks of 32 entries in
    // version 4, 96 blocks of 128 / 3 entries in version 3.
    int32_t whole = plan.version == 4 ? 128 : 96;
    int32_t level2 = plan.version == 4 ? 8192 : 6144;
    uint64_t size_choice = rng_below(r, 100);
    if (size_choice < 25)
        plan.blocks = static_cast<int32_t>(rng_between(r, 1, 8));
    else if (size_choice < 60)
        plan.blocks = whole * static_cast<int32_t>(rng_between(r, 1, 3)) + static_cast<int32_t>(rng_between(r, -1, 1));
    else if (size_choice < 99)
        plan.blocks = static_cast<int32_t>(rng_between(r, 1, 400));
    else
        plan.blocks = level2 + static_cast<int32_t>(rng_between(r, -1, 1));
    plan.phase = rng_chance(r, 50)
                     ? 0
                     : static_cast<int32_t>(rng_below(r, static_cast<uint64_t>(entry_size(plan.version))));
    return plan;
}

stride_op random_op(model_rng &r, const image_plan &plan, const std::vector<int32_t> &pool)
{
    int32_t eb = entry_size(plan.version);
    stride_op op{stride_call::first_failure, plan.kind, plan.phase, 0, 0, 0};
    uint64_t c = rng_below(r, 100);
    if (c < 12 || (c < 20 && plan.kind == text_entry)) {
        op.call = rng_chance(r, 50) ? stride_call::claim : stride_call::apply;
        op.block = rng_chance(r, 70) ? pool[rng_below(r, pool.size())]
                                     : static_cast<int32_t>(rng_below(r, static_cast<uint64_t>(plan.blocks)));
        return op;
    }
    op.call = c < 50 ? stride_call::first_failure : c < 80 ? stride_call::sum : stride_call::next_nonzero;
    if (rng_chance(r, 30)) {
        op.kind = rng_chance(r, 50) ? text_entry : run_entry;
        op.phase = static_cast<int32_t>(rng_below(r, static_cast<uint64_t>(eb)));
    }
    int64_t n = entries_at_phase(int64_t{plan.blocks} * block_size, eb, op.phase);
    op.to = boundary_entry(r, n);
    uint64_t f = rng_below(r, 10);
    if (f < 5)
        op.from = op.to - rng_between(r, 0, 70);
    else if (f < 7)
        op.from = boundary_entry(r, n);
    else
        op.from = rng_between(r, 0, op.to);
    if (op.from > op.to)
        std::swap(op.from, op.to);
    op.from = std::max<int64_t>(op.from, 0);
    return op;
}

// Smaller forms of an operation: a shorter slice, from either end.
std::vector<stride_op> smaller_ops(const stride_op &op)
{
    std::vector<stride_op> out;
    if (op.call == stride_call::claim || op.call == stride_call::apply)
        return out;
    int64_t length = op.to - op.from;
    for (int64_t cut : {length, length / 2, int64_t{1}}) {
        if (cut <= 0 || cut > length)
            continue;
        stride_op a = op;
        a.from += cut;
        out.push_back(a);
        stride_op b = op;
        b.to -= cut;
        out.push_back(b);
    }
    return out;
}

std::string shrunk_report(uint64_t seed, image_plan plan, std::vector<stride_op> ops, const std::string &first)
{
    std::string setup = describe(plan);
    // A smaller image first: half the blocks, as long as the sequence still fails there.
    for (image_plan half = plan; half.blocks > 1;) {
        half.blocks /= 2;
        if (run_sequence(half, ops).empty())
            break;
        plan = half;
    }
    int tries = plan.blocks > 1000 ? 300 : 4000;
    ops = shrink_sequence(
        ops, [&](const std::vector<stride_op> &t) { return !run_sequence(plan, t).empty(); }, smaller_ops, tries);
    std::vector<std::string> lines;
    trace = &lines;
    std::string last = run_sequence(plan, ops);
    trace = nullptr;
    if (setup != describe(plan))
        setup += "\nshrunk to " + describe(plan);
    return failure_report(seed, setup, "first difference: " + first + "\nafter shrinking: " + last, lines);
}

// One test for each version and kind of entries laid out, so that ctest
// runs them side by side; the other kind and every phase are asked too.
struct layout {
    int32_t version;
    entry_kind kind;
};

void PrintTo(const layout &l, std::ostream *out)
{
    *out << "version " << l.version << ", " << kind_name(l.kind) << " entries";
}

class StrideIndexModel : public testing::TestWithParam<layout> { };

TEST_P(StrideIndexModel, SeededSequencesOnTheBoundariesAgreeWithThePlainArray)
{
    seed_range seeds = model_seeds(750);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        image_plan plan = random_plan(r, GetParam().version, GetParam().kind, seed);
        std::vector<int32_t> pool = named_pool(plan);
        int64_t length = rng_between(r, 1, plan.blocks > 1000 ? 25 : 80);
        std::vector<stride_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r, plan, pool));
        std::string difference = run_sequence(plan, ops);
        if (!difference.empty()) {
            ADD_FAILURE() << shrunk_report(seed, plan, ops, difference);
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, StrideIndexModel,
                         testing::Values(layout{3, text_entry}, layout{3, run_entry}, layout{4, text_entry},
                                         layout{4, run_entry}),
                         [](const testing::TestParamInfo<layout> &tested) {
                             return std::string(tested.param.kind == text_entry ? "text" : "runs") + "_v" +
                                    std::to_string(tested.param.version);
                         });

// Every slice of the smallest images, at every phase of both versions:
// one region, at most two words of the bit set, chunks cut at every place.
TEST(StrideIndexBoundaries, EverySliceOfSmallImages)
{
    for (int32_t version : {3, 4})
        for (int32_t blocks : {1, 2, 3})
            for (entry_kind kind : {text_entry, run_entry})
                for (int32_t phase = 0; phase < entry_size(version); phase++) {
                    image_plan plan{version, blocks, kind, phase, static_cast<uint64_t>(blocks * 16 + phase)};
                    int64_t n = entries_at_phase(int64_t{blocks} * block_size, entry_size(version), phase);
                    std::vector<stride_op> ops;
                    for (stride_call call : {stride_call::first_failure, stride_call::sum, stride_call::next_nonzero})
                        for (int64_t to = 0; to <= n; to++)
                            for (int64_t from = 0; from <= to; from++)
                                ops.push_back(stride_op{call, kind, phase, from, to, 0});
                    std::string difference = run_sequence(plan, ops);
                    ASSERT_EQ(difference, "") << describe(plan);
                }
}

// A single failure at every entry of images of one and two bit-set words,
// found from every start.
TEST(StrideIndexBoundaries, EveryFailurePositionOfOneAndTwoWords)
{
    for (int32_t version : {3, 4})
        for (entry_kind kind : {text_entry, run_entry}) {
            int32_t blocks = version == 4 ? 4 : 3;  // 128 entries at phase 0
            int32_t eb = entry_size(version);
            int64_t n = entries_at_phase(int64_t{blocks} * block_size, eb, 0);
            for (int64_t at = 0; at < n; at++) {
                image_plan plan{version, blocks, kind, 0, 1};
                std::vector<unsigned char> bytes(static_cast<size_t>(blocks) * block_size, 0);
                for (int64_t j = 0; j < n; j++)
                    put_entry(bytes, plan, j * eb, j == at ? entry_fields{0, -1} : entry_fields{1, 1});
                doc_image image{bytes.data(), static_cast<int32_t>(bytes.size())};
                ASSERT_TRUE(start_run(test_run(), image, version, nullptr));
                reset_stride_set(test_strides());
                stride_index *x = index_for(test_strides(), image, kind, 0);
                ASSERT_NE(x, nullptr);
                for (int64_t from = 0; from <= n; from++)
                    for (int64_t to : {from, at, at + 1, n})
                        if (to >= from && to <= n) {
                            int64_t want = from <= at && at < to ? at : -1;
                            ASSERT_EQ(stride_first_failure(test_strides(), image, *x, from, to), want)
                                << "version " << version << ", failure at " << at << ", slice " << from << "-" << to;
                        }
                reset_stride_set(test_strides());
                finish_run(test_run());
            }
        }
}

// Images whose phase holds a whole number of regions, and one entry more
// or less: every sum that ends at the image's last entry or at a region's
// first entry, from every start.
TEST(StrideIndexBoundaries, SumsEndingAtTheLastEntryOfWholeRegions)
{
    for (int32_t version : {3, 4})
        for (int32_t regions : {1, 2})
            for (int32_t extra : {-1, 0, 1})
                for (int32_t phase : {0, 2}) {
                    int32_t blocks = (version == 4 ? 128 : 96) * regions + extra;
                    image_plan plan{version, blocks, run_entry, phase, 3};
                    std::vector<unsigned char> bytes(static_cast<size_t>(blocks) * block_size, 0);
                    int32_t eb = entry_size(version);
                    int64_t n = entries_at_phase(static_cast<int64_t>(bytes.size()), eb, phase);
                    for (int64_t j = 0; j < n; j++)
                        put_entry(bytes, plan, phase + j * eb, entry_fields{0, static_cast<int32_t>(j % 7)});
                    std::vector<int64_t> before(static_cast<size_t>(n) + 1, 0);
                    for (int64_t j = 0; j < n; j++)
                        before[static_cast<size_t>(j) + 1] = before[static_cast<size_t>(j)] + j % 7;
                    doc_image image{bytes.data(), static_cast<int32_t>(bytes.size())};
                    ASSERT_TRUE(start_run(test_run(), image, version, nullptr));
                    reset_stride_set(test_strides());
                    stride_index *x = index_for(test_strides(), image, run_entry, phase);
                    ASSERT_NE(x, nullptr);
                    std::vector<int64_t> ends = {n, n - 1};
                    for (int64_t r = 1; r * region <= n; r++)
                        ends.push_back(r * region);
                    for (int64_t to : ends)
                        for (int64_t from = to; from >= 0; from--)
                            ASSERT_EQ(stride_sum(test_strides(), image, *x, from, to),
                                      before[static_cast<size_t>(to)] - before[static_cast<size_t>(from)])
                                << "version " << version << ", " << blocks << " blocks, phase " << phase << ", slice "
                                << from << "-" << to;
                    reset_stride_set(test_strides());
                    finish_run(test_run());
                }
}

// Images of 2^18 entries, one more chunk and one less, with one failure
// on a boundary of each level of the bit set or at the image's ends:
// searches from around every such boundary, to the end and to the failure.
TEST(StrideIndexBoundaries, FailuresAcrossTheTopLevelOfTheBitSet)
{
    for (int32_t blocks : {8191, 8192, 8193}) {
        int64_t n = int64_t{blocks} * 32;  // version 4, phase 0
        std::vector<int64_t> places = {0, 63, 64, 4095, 4096, 64 * 4096 - 1, 262143, 262144, n - 1};
        std::vector<int64_t> starts;
        for (int64_t p : places)
            for (int64_t d = -2; d <= 2; d++)
                if (p + d >= 0 && p + d <= n)
                    starts.push_back(p + d);
        for (int64_t at : places) {
            if (at >= n)
                continue;
            image_plan plan{4, blocks, run_entry, 0, 1};
            std::vector<unsigned char> bytes(static_cast<size_t>(blocks) * block_size, 0);
            put_entry(bytes, plan, at * 8, entry_fields{0, -1});
            doc_image image{bytes.data(), static_cast<int32_t>(bytes.size())};
            ASSERT_TRUE(start_run(test_run(), image, 4, nullptr));
            reset_stride_set(test_strides());
            stride_index *x = index_for(test_strides(), image, run_entry, 0);
            ASSERT_NE(x, nullptr);
            for (int64_t from : starts)
                for (int64_t to : {n, at, at + 1, from + 1})
                    if (from <= to && to <= n) {
                        int64_t want = from <= at && at < to ? at : -1;
                        ASSERT_EQ(stride_first_failure(test_strides(), image, *x, from, to), want)
                            << blocks << " blocks, failure at " << at << ", slice " << from << "-" << to;
                    }
            reset_stride_set(test_strides());
            finish_run(test_run());
        }
    }
}

}  // namespace
