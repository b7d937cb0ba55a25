// SPDX-License-Identifier: MIT
// The per-phase entry indexes: per region of 4096 entries, prefix sums per
// chunk of 32 entries and the region's total in a Fenwick tree; a
// three-level bit set of failing entries; and text entries chained by the
// block they name, their links kept with each region that holds them.
// Arrays over the whole phase are zero-filled by the system, so that only
// the pages of the regions filled take memory.
#include "stride_index.h"

#include <cstdlib>

#include "report.h"

namespace {

constexpr int64_t chunk_entries = 32;
constexpr int64_t region_entries = 4096;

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
    std::free(x.region_filled);
    std::free(x.region_sums);
    std::free(x.region_tree);
    std::free(x.chunk_sums);
    for (uint64_t *w : x.fails)
        std::free(w);
    std::free(x.named_head);
    if (x.region_links != nullptr)
        for (int64_t r = 0; r < x.regions; r++)
            std::free(x.region_links[r]);
    std::free(x.region_links);
    x = stride_index{};
}

template <typename T> T *zeroed(int64_t n)
{
    return static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

bool create(stride_index &x, const doc_image &image, entry_kind kind, int32_t phase)
{
    int32_t eb = entry_bytes();
    x.kind = kind;
    x.phase = phase;
    x.entries = image.size >= phase + eb ? (image.size - phase - eb) / eb + 1 : 0;
    x.regions = (x.entries + region_entries - 1) / region_entries;
    x.region_filled = zeroed<uint8_t>(x.regions + 1);
    x.region_sums = zeroed<int64_t>(x.regions + 1);
    x.region_tree = zeroed<int64_t>(x.regions + 2);
    x.chunk_sums = zeroed<int64_t>(x.entries / chunk_entries + 2);
    bool ok = x.region_filled && x.region_sums && x.region_tree && x.chunk_sums;
    int64_t bits = x.entries;
    for (int level = 0; level < 3; level++) {
        x.words[level] = words_for(bits);
        x.fails[level] = zeroed<uint64_t>(x.words[level] + 1);
        ok = ok && x.fails[level] != nullptr;
        bits = x.words[level];
    }
    if (kind == text_entry) {
        x.named_head = zeroed<int32_t>(int64_t{block_count_of(image)} + 1);
        x.region_links = zeroed<int32_t *>(x.regions + 1);
        ok = ok && x.named_head && x.region_links;
    }
    x.ready = ok;
    return ok;
}

const unsigned char *entry_at(const doc_image &image, const stride_index &x, int64_t j)
{
    return image.bytes + x.phase + j * entry_bytes();
}

void add_region_sum(stride_index &x, int64_t region, int64_t sum)
{
    x.region_sums[region] = sum;
    for (int64_t i = region + 1; i <= x.regions; i += i & -i)
        x.region_tree[i] += sum;
}

// Sum of the regions before region; those never filled count 0, which
// cancels out of any difference whose regions between were filled.
int64_t regions_before(const stride_index &x, int64_t region)
{
    int64_t sum = 0;
    for (int64_t i = region; i > 0; i -= i & -i)
        sum += x.region_tree[i];
    return sum;
}

[[noreturn]] void out_of_memory()
{
    report_system_error("realloc");
    end_run(1);
}

// A region's links: its count of chained entries first. Up to
// sparse_links entries, each entry's link follows, then the entries'
// places in the region (ascending, 16 bits each); beyond that a link for
// every place of the region, which takes less.
constexpr int32_t sparse_links = static_cast<int32_t>(region_entries * 4 / 6);

struct pending_link {
    int32_t place;
    int32_t next;
};
pending_link region_scratch[region_entries];

void keep_region_links(stride_index &x, int64_t region, int32_t count)
{
    if (count == 0)
        return;
    bool dense = count > sparse_links;
    size_t words = dense ? static_cast<size_t>(1 + region_entries) : static_cast<size_t>(1 + count) + static_cast<size_t>(count + 1) / 2;
    auto *links = static_cast<int32_t *>(std::malloc(words * sizeof(int32_t)));
    if (links == nullptr)
        out_of_memory();
    links[0] = count;
    if (dense) {
        for (int32_t i = 0; i < count; i++)
            links[1 + region_scratch[i].place] = region_scratch[i].next;
    } else {
        auto *places = reinterpret_cast<uint16_t *>(links + 1 + count);
        for (int32_t i = 0; i < count; i++) {
            links[1 + i] = region_scratch[i].next;
            places[i] = static_cast<uint16_t>(region_scratch[i].place);
        }
    }
    x.region_links[region] = links;
}

// Where the chain goes after entry j, which is chained.
int32_t link_after(const stride_index &x, int64_t j)
{
    const int32_t *links = x.region_links[j / region_entries];
    int32_t place = static_cast<int32_t>(j % region_entries);
    int32_t count = links[0];
    if (count > sparse_links)
        return links[1 + place];
    const auto *places = reinterpret_cast<const uint16_t *>(links + 1 + count);
    int32_t lo = 0;
    int32_t hi = count - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (places[mid] < place)
            lo = mid + 1;
        else
            hi = mid;
    }
    return links[1 + lo];
}

// Fills one region's sums, failures and chains.
void fill_region(const doc_image &image, stride_index &x, int64_t region)
{
    int32_t block_count = block_count_of(image);
    int64_t from = region * region_entries;
    int64_t to = from + region_entries < x.entries ? from + region_entries : x.entries;
    int64_t sum = 0;
    int32_t chained = 0;
    for (int64_t j = from; j < to; j++) {
        if (j % chunk_entries == 0)
            x.chunk_sums[j / chunk_entries] = sum;
        entry_fields f = decode_entry(entry_at(image, x, j), x.kind);
        sum += f.count;
        bool alone = entry_passes_alone(f, x.kind, block_count);
        if (!alone || (x.kind == text_entry && block_claimed(f.first - 1))) {
            set_failure(x, j);
        } else if (x.kind == text_entry) {
            int32_t &head = x.named_head[f.first - 1];
            region_scratch[chained++] = pending_link{static_cast<int32_t>(j - from), head};
            head = static_cast<int32_t>(j + 1);
        }
    }
    keep_region_links(x, region, chained);
    // The sum before entry `entries`, when that falls on a chunk of this
    // region. At a region's start it belongs to the next region (empty),
    // whose prefix is 0: the total is already in the region tree.
    if (to == x.entries && to % chunk_entries == 0 && to % region_entries != 0)
        x.chunk_sums[to / chunk_entries] = sum;
    add_region_sum(x, region, sum);
    x.region_filled[region] = 1;
}

void fill_regions(const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    for (int64_t r = from / region_entries; r <= (to - 1) / region_entries; r++)
        if (x.region_filled[r] == 0)
            fill_region(image, x, r);
}

// Sum of the counts before entry j from the start of j's region.
int64_t in_region_prefix(const doc_image &image, const stride_index &x, int64_t j)
{
    int64_t chunk = j / chunk_entries;
    int64_t sum = x.chunk_sums[chunk];
    for (int64_t i = chunk * chunk_entries; i < j; i++)
        sum += decode_entry(entry_at(image, x, i), x.kind).count;
    return sum;
}

int64_t prefix_sum(const doc_image &image, const stride_index &x, int64_t j)
{
    return regions_before(x, j / region_entries) + in_region_prefix(image, x, j);
}

// Sum from its region's start up to the end of chunk c, which lies in that region.
int64_t through_chunk(const stride_index &x, int64_t c)
{
    int64_t next = c + 1;
    if (next * chunk_entries % region_entries == 0 || next * chunk_entries >= x.entries)
        return x.region_sums[c * chunk_entries / region_entries];
    return x.chunk_sums[next];
}

// The first nonzero count in [from, to), which lie in one region.
int64_t next_nonzero_in_region(const doc_image &image, const stride_index &x, int64_t from, int64_t to)
{
    int64_t j = from;
    for (; j < to && j % chunk_entries != 0; j++)
        if (decode_entry(entry_at(image, x, j), x.kind).count != 0)
            return j;
    if (j >= to)
        return to;
    // Within a region the running sum never falls over entries that pass,
    // so the first chunk whose end passes the sum at j holds the next
    // nonzero count. Only chunks that end by `to` take part.
    int64_t base = x.chunk_sums[j / chunk_entries];
    int64_t lo = j / chunk_entries;
    int64_t hi = to / chunk_entries;
    while (lo < hi) {
        int64_t mid = lo + (hi - lo) / 2;
        if (through_chunk(x, mid) > base)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (j = lo * chunk_entries; j < to; j++)
        if (decode_entry(entry_at(image, x, j), x.kind).count != 0)
            return j;
    return to;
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
    // The stretch every entry of this phase lies in, checked once.
    int64_t entries = image.size >= phase + entry_bytes() ? (image.size - phase) / entry_bytes() : 0;
    if (image_span(image, phase, entries * entry_bytes()) == nullptr) {
        free_index(x);
        return nullptr;
    }
    if (!create(x, image, kind, phase))
        out_of_memory();
    return &x;
}

int64_t stride_first_failure(const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    fill_regions(image, x, from, to);
    if (from >= to)
        return -1;
    int64_t found = in_word(x.fails[0], x.words[0], from);
    if (found < 0) {
        int64_t word = (from >> 6) + 1;
        found = in_word(x.fails[1], x.words[1], word);
        if (found >= 0) {
            found = descend(x, 1, found);
        } else {
            int64_t group = (word >> 6) + 1;
            for (int64_t w = group >> 6; w < x.words[2] && found < 0; w++) {
                uint64_t m = x.fails[2][w] & (w == group >> 6 ? ~uint64_t{0} << (group & 63) : ~uint64_t{0});
                if (m != 0)
                    found = descend(x, 2, w * 64 + __builtin_ctzll(m));
            }
        }
    }
    return found >= 0 && found < to ? found : -1;
}

int64_t stride_sum(const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    fill_regions(image, x, from, to);
    return prefix_sum(image, x, to) - prefix_sum(image, x, from);
}

int64_t stride_next_nonzero(const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    fill_regions(image, x, from, to);
    while (from < to) {
        int64_t region_end = (from / region_entries + 1) * region_entries;
        int64_t end = region_end < to ? region_end : to;
        int64_t found = next_nonzero_in_region(image, x, from, end);
        if (found < end)
            return found;
        from = end;
    }
    return to;
}

void stride_claim(stride_index &x, int32_t b, void (*found)(stride_index &x, int64_t entry))
{
    if (!x.ready || x.named_head == nullptr)
        return;
    int32_t at = x.named_head[b];
    x.named_head[b] = 0;
    while (at != 0) {
        int64_t j = at - 1;
        at = link_after(x, j);
        if (test_bit(x.fails[0], j))
            continue;
        set_failure(x, j);
        found(x, j);
    }
}

void reset_stride_indexes()
{
    for (auto &kind : indexes)
        for (stride_index &x : kind)
            free_index(x);
}
