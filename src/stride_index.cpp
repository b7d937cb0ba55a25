// SPDX-License-Identifier: MIT
// The per-phase entry indexes: prefix sums per chunk of 32 entries, a
// three-level bit set of failing entries, and text entries by the block
// they name.
#include "stride_index.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t chunk_entries = 32;

stride_index indexes[2][8];

int64_t words_for(int64_t bits) { return (bits + 63) / 64; }

bool test_bit(const uint64_t *w, int64_t i) { return (w[i >> 6] >> (i & 63) & 1) != 0; }

void set_failure(stride_index &x, int64_t i)
{
    for (int level = 0; level < 3; level++) {
        uint64_t &w = x.fails[level][i >> 6];
        bool was_zero = w == 0;
        w |= uint64_t{1} << (i & 63);
        if (!was_zero)
            return;
        i >>= 6;
    }
}

// The first set bit at or after i in one level, looking only inside i's word.
int64_t in_word(const uint64_t *w, int64_t words, int64_t i)
{
    if ((i >> 6) >= words)
        return -1;
    uint64_t m = w[i >> 6] & (~uint64_t{0} << (i & 63));
    return m == 0 ? -1 : (i & ~int64_t{63}) + __builtin_ctzll(m);
}

// The lowest set bit of the words below a set bit of the level above.
int64_t descend(const stride_index &x, int level, int64_t i)
{
    for (int l = level; l > 0; l--)
        i = i * 64 + __builtin_ctzll(x.fails[l - 1][i]);
    return i;
}

void free_index(stride_index &x)
{
    std::free(x.chunk_sums);
    for (uint64_t *w : x.fails)
        std::free(w);
    std::free(x.named_start);
    std::free(x.named);
    x = stride_index{};
}

// Groups the text entries that pass alone by the block they name.
bool group_by_block(stride_index &x, const doc_image &image, int32_t block_count)
{
    x.named_start = static_cast<int32_t *>(std::calloc(static_cast<size_t>(block_count) + 2, sizeof(int32_t)));
    if (x.named_start == nullptr)
        return false;
    int32_t eb = entry_bytes();
    int64_t valid = 0;
    for (int64_t j = 0; j < x.entries; j++) {
        entry_fields f = decode_entry(image.bytes + x.phase + j * eb, text_entry);
        if (entry_passes_alone(f, text_entry, block_count)) {
            x.named_start[f.first]++;
            valid++;
        }
    }
    x.named = static_cast<int32_t *>(std::malloc(static_cast<size_t>(valid > 0 ? valid : 1) * sizeof(int32_t)));
    if (x.named == nullptr)
        return false;
    // named_start[v] counts block number v; turned into the start of block v - 1.
    int32_t at = 0;
    for (int32_t v = 0; v <= block_count + 1; v++) {
        int32_t n = x.named_start[v];
        x.named_start[v] = at;
        at += n;
    }
    for (int64_t j = 0; j < x.entries; j++) {
        entry_fields f = decode_entry(image.bytes + x.phase + j * eb, text_entry);
        if (entry_passes_alone(f, text_entry, block_count))
            x.named[x.named_start[f.first]++] = static_cast<int32_t>(j);
    }
    // Each start moved to the end of its group, which is the next group's start.
    for (int32_t v = block_count + 1; v > 0; v--)
        x.named_start[v] = x.named_start[v - 1];
    x.named_start[0] = 0;
    return true;
}

bool build(stride_index &x, const doc_image &image, entry_kind kind, int32_t phase)
{
    int32_t eb = entry_bytes();
    int32_t block_count = block_count_of(image);
    x.phase = phase;
    x.entries = image.size >= phase + eb ? (image.size - phase - eb) / eb + 1 : 0;
    // The whole stretch this index reads, checked once.
    if (image_span(image, phase, x.entries * eb) == nullptr)
        return false;
    x.chunk_sums = static_cast<int64_t *>(std::malloc(static_cast<size_t>(x.entries / chunk_entries + 2) * sizeof(int64_t)));
    int64_t bits = x.entries;
    for (int level = 0; level < 3; level++) {
        x.words[level] = words_for(bits);
        x.fails[level] = static_cast<uint64_t *>(std::calloc(static_cast<size_t>(x.words[level] + 1), sizeof(uint64_t)));
        if (x.fails[level] == nullptr)
            return false;
        bits = x.words[level];
    }
    if (x.chunk_sums == nullptr)
        return false;
    int64_t sum = 0;
    for (int64_t j = 0; j < x.entries; j++) {
        if (j % chunk_entries == 0)
            x.chunk_sums[j / chunk_entries] = sum;
        entry_fields f = decode_entry(image.bytes + phase + j * eb, kind);
        sum += f.count;
        bool fails = !entry_passes_alone(f, kind, block_count) || (kind == text_entry && block_claimed(f.first - 1));
        if (fails)
            set_failure(x, j);
    }
    x.chunk_sums[x.entries / chunk_entries + (x.entries % chunk_entries == 0 ? 0 : 1)] = sum;
    if (kind == text_entry && !group_by_block(x, image, block_count))
        return false;
    x.ready = true;
    return true;
}

int64_t prefix_sum(const doc_image &image, const stride_index &x, entry_kind kind, int64_t j)
{
    int64_t chunk = j / chunk_entries;
    int64_t sum = x.chunk_sums[chunk];
    int32_t eb = entry_bytes();
    for (int64_t i = chunk * chunk_entries; i < j; i++)
        sum += decode_entry(image.bytes + x.phase + i * eb, kind).count;
    return sum;
}

}  // namespace

stride_index &stride_index_at(entry_kind kind, int32_t phase)
{
    return indexes[kind][phase];
}

stride_index *index_for(const doc_image &image, entry_kind kind, int64_t position)
{
    int32_t phase = static_cast<int32_t>(position % entry_bytes());
    stride_index &x = indexes[kind][phase];
    if (x.ready)
        return &x;
    if (!build(x, image, kind, phase)) {
        free_index(x);
        return nullptr;
    }
    return &x;
}

int64_t stride_sum(const doc_image &image, const stride_index &x, entry_kind kind, int64_t from, int64_t to)
{
    return prefix_sum(image, x, kind, to) - prefix_sum(image, x, kind, from);
}

int64_t stride_first_failure(const stride_index &x, int64_t from)
{
    if (from >= x.entries)
        return -1;
    int64_t found = in_word(x.fails[0], x.words[0], from);
    if (found >= 0)
        return found;
    int64_t word = (from >> 6) + 1;
    found = in_word(x.fails[1], x.words[1], word);
    if (found >= 0)
        return descend(x, 1, found);
    int64_t group = (word >> 6) + 1;
    for (int64_t w = group >> 6; w < x.words[2]; w++) {
        uint64_t m = x.fails[2][w] & (w == group >> 6 ? ~uint64_t{0} << (group & 63) : ~uint64_t{0});
        if (m != 0)
            return descend(x, 2, w * 64 + __builtin_ctzll(m));
    }
    return -1;
}

void stride_claim(stride_index &x, int32_t b, void (*found)(stride_index &x, int64_t entry))
{
    if (!x.ready || x.named_start == nullptr)
        return;
    int32_t v = b + 1;
    for (int32_t i = x.named_start[v]; i < x.named_start[v + 1]; i++) {
        int64_t j = x.named[i];
        if (test_bit(x.fails[0], j))
            continue;
        set_failure(x, j);
        found(x, j);
    }
}

int64_t stride_next_nonzero(const doc_image &image, const stride_index &x, entry_kind kind, int64_t from, int64_t to)
{
    int32_t eb = entry_bytes();
    int64_t base = prefix_sum(image, x, kind, from);
    // Inside the first chunk, entry by entry.
    int64_t j = from;
    for (; j < to && j % chunk_entries != 0; j++)
        if (decode_entry(image.bytes + x.phase + j * eb, kind).count != 0)
            return j;
    if (j >= to)
        return to;
    // The running sum never falls, so the first chunk whose end passes base
    // holds the next nonzero count.
    // Only chunks that end by `to` take part: past it counts may be negative.
    int64_t lo = j / chunk_entries;
    int64_t hi = to / chunk_entries;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (x.chunk_sums[mid + 1] > base)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (j = lo * chunk_entries; j < to; j++)
        if (decode_entry(image.bytes + x.phase + j * eb, kind).count != 0)
            return j;
    return to;
}

void reset_stride_indexes()
{
    for (auto &kind : indexes)
        for (stride_index &x : kind)
            free_index(x);
}
