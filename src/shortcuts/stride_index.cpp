// SPDX-License-Identifier: MIT
// The per-phase entry indexes, filled from the image a region of 4096
// entries at a time (prefix sums per chunk of 32 entries with the regions'
// totals in Fenwick sums, the failing entries in a bit set, text entries in
// chains by named block), and the shortcuts' questions answered from them.
#include "shortcuts/stride_index.h"

#include <algorithm>
#include <cstdlib>

#include "format/readers.h"

namespace {

constexpr int64_t chunk_entries = 32;

void free_index(stride_index &x)
{
    std::free(x.region_filled);
    free_fenwick(x.region_sums);
    std::free(x.chunk_sums);
    free_bit_set(x.fails);
    free_named_chains(x.chains);
    x = stride_index{};
}

template <typename T> T *zeroed(int64_t n)
{
    return static_cast<T *>(std::calloc(static_cast<size_t>(n), sizeof(T)));
}

// Arrays over the whole phase are zero-filled by the system, so that only
// the pages of the regions filled take memory.
bool create(stride_index &x, const doc_image &image, entry_kind kind, int32_t phase, int32_t format_version)
{
    int32_t eb = entry_bytes(format_version);
    x.format_version = format_version;
    x.kind = kind;
    x.phase = phase;
    x.entries = image.size >= phase + eb ? (image.size - phase - eb) / eb + 1 : 0;
    x.regions = (x.entries + region_entries - 1) / region_entries;
    x.region_filled = zeroed<uint8_t>(x.regions + 1);
    bool sums = make_fenwick(x.region_sums, x.regions);
    x.chunk_sums = zeroed<int64_t>(x.entries / chunk_entries + 2);
    bool fails = make_bit_set(x.fails, x.entries);
    bool chains = kind != text_entry || make_named_chains(x.chains, block_count_of(image), x.regions);
    x.ready = x.region_filled != nullptr && sums && x.chunk_sums != nullptr && fails && chains;
    return x.ready;
}

const unsigned char *entry_at(const doc_image &image, const stride_index &x, int64_t j)
{
    return image.bytes + x.phase + j * entry_bytes(x.format_version);
}

// The sums, failures and chains of entries [from, to) of a region that
// starts at from; the sum of their counts. Made for each format version
// and entry kind, so that the loop decodes with fixed offsets.
template <int32_t version, entry_kind kind>
int64_t fill_entries(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    constexpr int32_t eb = version == 3 ? 6 : 8;
    int32_t block_count = block_count_of(image);
    const unsigned char *at = image.bytes + x.phase + from * eb;
    int64_t sum = 0;
    for (int64_t j = from; j < to; j++, at += eb) {
        if ((j & (chunk_entries - 1)) == 0)
            x.chunk_sums[j / chunk_entries] = sum;
        entry_fields f = decode_entry(at, kind, version);
        sum += f.count;
        if (!entry_passes_alone(f, kind, block_count) || (kind == text_entry && block_claimed(*s.claims, f.first - 1)))
            bit_set_add(x.fails, j);
        else if (kind == text_entry)
            add_chained(*s.work, static_cast<int32_t>(j - from), f.first - 1);
    }
    return sum;
}

// Fills one region's sums, failures and chains.
void fill_region(stride_set &s, const doc_image &image, stride_index &x, int64_t region)
{
    int64_t from = region * region_entries;
    int64_t to = from + region_entries < x.entries ? from + region_entries : x.entries;
    start_region_work(*s.work);
    bool text = x.kind == text_entry;
    int64_t sum = x.format_version == 3 ? (text ? fill_entries<3, text_entry>(s, image, x, from, to)
                                                : fill_entries<3, run_entry>(s, image, x, from, to))
                                        : (text ? fill_entries<4, text_entry>(s, image, x, from, to)
                                                : fill_entries<4, run_entry>(s, image, x, from, to));
    // What the indexes keep never falls back to reading entries one by
    // one: without memory for the links, the set is short of memory, and
    // the run ends as it does when the stories outgrow memory.
    if (!keep_region_links(x.chains, *s.work, region))
        s.short_of_memory = true;
    // The sum before entry `entries`, when that falls on a chunk of this
    // region. At a region's start it belongs to the next region (empty),
    // whose prefix is 0: the total is already in the region tree.
    if (to == x.entries && to % chunk_entries == 0 && to % region_entries != 0)
        x.chunk_sums[to / chunk_entries] = sum;
    fenwick_add(x.region_sums, region, sum);
    x.region_filled[region] = 1;
}

void fill_regions(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    for (int64_t region = from / region_entries; region <= (to - 1) / region_entries; region++)
        if (x.region_filled[region] == 0)
            fill_region(s, image, x, region);
}

// Sum of the counts before entry j from the start of j's region.
int64_t in_region_prefix(const doc_image &image, const stride_index &x, int64_t j)
{
    int64_t chunk = j / chunk_entries;
    int64_t sum = x.chunk_sums[chunk];
    for (int64_t i = chunk * chunk_entries; i < j; i++)
        sum += decode_entry(entry_at(image, x, i), x.kind, x.format_version).count;
    return sum;
}

// Regions never filled count 0 in the Fenwick sums, which cancels out of
// any difference whose regions between were filled.
int64_t prefix_sum(const doc_image &image, const stride_index &x, int64_t j)
{
    return fenwick_before(x.region_sums, j / region_entries) + in_region_prefix(image, x, j);
}

// Sum from its region's start up to the end of chunk c, which lies in that region.
int64_t through_chunk(const stride_index &x, int64_t c)
{
    int64_t next = c + 1;
    if (next * chunk_entries % region_entries == 0 || next * chunk_entries >= x.entries)
        return fenwick_value(x.region_sums, c * chunk_entries / region_entries);
    return x.chunk_sums[next];
}

// The first nonzero count in [from, to), which lie in one region.
int64_t next_nonzero_in_region(const doc_image &image, const stride_index &x, int64_t from, int64_t to)
{
    int64_t j = from;
    for (; j < to && j % chunk_entries != 0; j++)
        if (decode_entry(entry_at(image, x, j), x.kind, x.format_version).count != 0)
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
        if (decode_entry(entry_at(image, x, j), x.kind, x.format_version).count != 0)
            return j;
    return to;
}

}  // namespace

stride_index *index_for(stride_set &s, const doc_image &image, entry_kind kind, int64_t position)
{
    int32_t eb = entry_bytes(s.format_version);
    int32_t phase = static_cast<int32_t>(position % eb);
    stride_index &x = s.at[kind][phase];
    if (x.ready)
        return &x;
    if (s.work == nullptr)
        s.work = static_cast<region_work *>(std::calloc(1, sizeof(region_work)));
    if (s.work == nullptr) {
        s.short_of_memory = true;
        return nullptr;
    }
    // The stretch every entry of this phase lies in, checked once.
    int64_t entries = image.size >= phase + eb ? (image.size - phase) / eb : 0;
    if (image_span(image, phase, entries * eb) == nullptr) {
        free_index(x);
        return nullptr;
    }
    if (!create(x, image, kind, phase, s.format_version)) {
        free_index(x);
        s.short_of_memory = true;
        return nullptr;
    }
    return &x;
}

// Regions are filled in order, only as far as the first failure: a long
// segment whose entries fail early costs what reading to that failure
// costs, not the whole segment.
int64_t stride_first_failure(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    for (int64_t at = from; at < to;) {
        int64_t region = at / region_entries;
        int64_t unfilled = region;
        while (unfilled * region_entries < to && x.region_filled[unfilled] != 0)
            unfilled++;
        int64_t known_end = unfilled * region_entries < to ? unfilled * region_entries : to;
        if (known_end > at) {
            int64_t found = bit_set_next(x.fails, at);
            if (found >= 0 && found < known_end)
                return found;
            at = known_end;
            continue;
        }
        fill_region(s, image, x, region);
    }
    return -1;
}

int64_t stride_sum(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    fill_regions(s, image, x, from, to);
    return prefix_sum(image, x, to) - prefix_sum(image, x, from);
}

int64_t stride_next_nonzero(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    fill_regions(s, image, x, from, to);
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

void stride_claim(const doc_image &image, stride_index &x, int32_t b,
                  void (*found)(void *context, stride_index &x, const int64_t *entries, int64_t n), void *context)
{
    if (!x.ready || x.chains.head == nullptr || x.chains.head[b] == 0)
        return;
    // The entries that newly fail, handed on a region at a time in
    // ascending order: a region's group lists its places in order, and the
    // dense form chains them from the last place down.
    int64_t failing[region_entries];
    int64_t n = 0;
    int64_t region = -1;
    auto hand_on = [&]() {
        if (n > 1 && failing[0] > failing[n - 1])
            std::reverse(failing, failing + n);
        if (!std::is_sorted(failing, failing + n))
            std::sort(failing, failing + n);
        if (n > 0)
            found(context, x, failing, n);
        n = 0;
    };
    phase_entries entries{image.bytes + x.phase, x.format_version};
    for (int32_t at = take_chain(x.chains, b); at != 0;) {
        int64_t j = at - 1;
        region_group g = chain_group_at(x.chains, entries, j, b);
        at = g.next;
        int64_t base = j - j % region_entries;
        if (base / region_entries != region)
            hand_on();
        region = base / region_entries;
        for (int32_t i = g.first; i < g.end; i++) {
            int64_t k = g.places == nullptr ? j : base + g.places[i];
            if (bit_set_has(x.fails, k))
                continue;
            bit_set_add(x.fails, k);
            failing[n++] = k;
        }
    }
    hand_on();
}

void start_stride_set(stride_set &s, const block_claims &claims, int32_t format_version)
{
    s.claims = &claims;
    s.format_version = format_version;
}

void reset_stride_set(stride_set &s)
{
    for (auto &kind : s.at)
        for (stride_index &x : kind)
            free_index(x);
    std::free(s.work);
    const block_claims *claims = s.claims;
    int32_t format_version = s.format_version;
    s = stride_set{};
    s.claims = claims;
    s.format_version = format_version;
}
