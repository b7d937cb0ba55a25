// SPDX-License-Identifier: MIT
// The per-phase entry indexes: per region of 4096 entries, prefix sums per
// chunk of 32 entries and the region's total in a Fenwick tree; a
// three-level bit set of failing entries; and text entries chained by the
// block they name, their links kept with each region that holds them.
// Arrays over the whole phase are zero-filled by the system, so that only
// the pages of the regions filled take memory.
#include "shortcuts/stride_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr int64_t chunk_entries = 32;
constexpr int64_t region_entries = 4096;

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

bool create(stride_index &x, const doc_image &image, entry_kind kind, int32_t phase, int32_t format_version)
{
    int32_t eb = entry_bytes(format_version);
    x.image = image;
    x.format_version = format_version;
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
    return image.bytes + x.phase + j * entry_bytes(x.format_version);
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

// A region's chained entries, kept in the smaller of two forms. Grouped:
// the entries' places in the region (16 bits each) ordered by the block
// they name, then by place, and for each group of one block where it
// starts and where its chain goes on; the chain enters a group at its
// first entry. Dense: for each place of the region, where the chain goes
// on after the entry there. Either takes at most 4 bytes for each place
// of the region, and the grouped form 2 for each entry when the entries
// name few blocks, as they do in a list repeated over a stretch.
//   grouped: [0] = count, [1] = groups, then links[groups], starts[groups] and places[count] (16 bits)
//   dense:   [0] = dense_form, then links[region_entries]
constexpr int32_t dense_form = -1;
constexpr size_t dense_words = static_cast<size_t>(1 + region_entries);

// The chained entries of the region being filled, in place order: each
// one's place and group, and for each group (in order of first
// appearance) the block it names and its size. Groups are found through
// a small hash table whose slots are valid for one region at a time.
}  // namespace

struct region_work {
    uint16_t place[region_entries];
    uint16_t group[region_entries];
    int32_t group_block[region_entries];
    int32_t group_size[region_entries];
    int32_t group_rank[region_entries];
    int32_t by_block[region_entries];
    int32_t slot_block[2 * region_entries];
    uint16_t slot_group[2 * region_entries];
    uint32_t slot_fill[2 * region_entries];
    uint32_t fill;
    int32_t count;
    int32_t groups;
};

namespace {

void start_region_work(region_work &work)
{
    work.count = 0;
    work.groups = 0;
    if (++work.fill == 0) {
        for (uint32_t &f : work.slot_fill)
            f = 0;
        work.fill = 1;
    }
}

int32_t group_for(region_work &work, int32_t block)
{
    uint32_t at = (static_cast<uint32_t>(block) * 2654435761u) >> 19;  // 13 bits
    for (;; at = (at + 1) & (2 * region_entries - 1)) {
        if (work.slot_fill[at] != work.fill) {
            work.slot_fill[at] = work.fill;
            work.slot_block[at] = block;
            int32_t g = work.groups++;
            work.slot_group[at] = static_cast<uint16_t>(g);
            work.group_block[g] = block;
            work.group_size[g] = 0;
            return g;
        }
        if (work.slot_block[at] == block)
            return work.slot_group[at];
    }
}

void add_chained(region_work &work, int32_t place, int32_t block)
{
    // Neighbours often name the same block.
    int32_t g = work.count > 0 && work.group_block[work.group[work.count - 1]] == block ? work.group[work.count - 1]
                                                                                       : group_for(work, block);
    work.place[work.count] = static_cast<uint16_t>(place);
    work.group[work.count++] = static_cast<uint16_t>(g);
    work.group_size[g]++;
}

size_t grouped_words(int32_t count, int32_t groups)
{
    size_t halves = static_cast<size_t>(groups) + static_cast<size_t>(count);
    return 2 + static_cast<size_t>(groups) + (halves + 1) / 2;
}

// Chains the region's chained entries in front of the chains of the
// blocks they name. What the indexes keep never falls back to reading
// entries one by one: without memory for the links, the set is short of
// memory, and the run ends as it does when the stories outgrow memory.
void keep_region_links(stride_set &s, stride_index &x, int64_t region)
{
    region_work &work = *s.work;
    int32_t count = work.count;
    int32_t groups = work.groups;
    if (count == 0)
        return;
    size_t grouped = grouped_words(count, groups);
    bool dense = grouped > dense_words;
    auto *links = static_cast<int32_t *>(std::malloc((dense ? dense_words : grouped) * sizeof(int32_t)));
    if (links == nullptr) {
        s.short_of_memory = true;
        return;
    }
    int64_t base = region * region_entries;
    if (dense) {
        links[0] = dense_form;
        for (int32_t i = 0; i < count; i++) {
            int32_t &head = x.named_head[work.group_block[work.group[i]]];
            links[1 + work.place[i]] = head;
            head = static_cast<int32_t>(base + work.place[i] + 1);
        }
        x.region_links[region] = links;
        return;
    }
    links[0] = count;
    links[1] = groups;
    int32_t *group_links = links + 2;
    auto *starts = reinterpret_cast<uint16_t *>(links + 2 + groups);
    uint16_t *places = starts + groups;
    for (int32_t g = 0; g < groups; g++)
        work.by_block[g] = g;
    std::sort(work.by_block, work.by_block + groups,
              [&work](int32_t a, int32_t b) { return work.group_block[a] < work.group_block[b]; });
    int32_t start = 0;
    for (int32_t r = 0; r < groups; r++) {
        int32_t g = work.by_block[r];
        work.group_rank[g] = start;  // where the group's next entry goes
        starts[r] = static_cast<uint16_t>(start);
        start += work.group_size[g];
    }
    for (int32_t i = 0; i < count; i++)
        places[work.group_rank[work.group[i]]++] = work.place[i];
    for (int32_t r = 0; r < groups; r++) {
        int32_t &head = x.named_head[work.group_block[work.by_block[r]]];
        group_links[r] = head;
        head = static_cast<int32_t>(base + places[starts[r]] + 1);
    }
    x.region_links[region] = links;
}

// The chained entries naming block b in the region of entry j, which is
// the first of them in the chain: [first, end) of `places` (or j alone),
// and where the chain goes on after them.
struct region_group {
    const uint16_t *places;
    int32_t first;
    int32_t end;
    int32_t next;
};

region_group group_at(const doc_image &image, const stride_index &x, int64_t j, int32_t b)
{
    const int32_t *links = x.region_links[j / region_entries];
    int32_t place = static_cast<int32_t>(j % region_entries);
    if (links[0] == dense_form)
        return region_group{nullptr, place, place + 1, links[1 + place]};
    int32_t count = links[0];
    int32_t groups = links[1];
    const auto *starts = reinterpret_cast<const uint16_t *>(links + 2 + groups);
    const uint16_t *places = starts + groups;
    int64_t base = j - place;
    // Groups are ordered by the block they name, read from the image.
    int32_t lo = 0;
    int32_t hi = groups - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        entry_fields f = decode_entry(entry_at(image, x, base + places[starts[mid]]), x.kind, x.format_version);
        if (f.first - 1 < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    int32_t end = lo + 1 < groups ? starts[lo + 1] : count;
    return region_group{places, starts[lo], end, links[2 + lo]};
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
            set_failure(x, j);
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
    keep_region_links(s, x, region);
    // The sum before entry `entries`, when that falls on a chunk of this
    // region. At a region's start it belongs to the next region (empty),
    // whose prefix is 0: the total is already in the region tree.
    if (to == x.entries && to % chunk_entries == 0 && to % region_entries != 0)
        x.chunk_sums[to / chunk_entries] = sum;
    add_region_sum(x, region, sum);
    x.region_filled[region] = 1;
}

void fill_regions(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    for (int64_t r = from / region_entries; r <= (to - 1) / region_entries; r++)
        if (x.region_filled[r] == 0)
            fill_region(s, image, x, r);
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

// The first failing entry at or after entry `from`, among the entries of
// the regions filled so far, or -1.
int64_t first_known_failure(const stride_index &x, int64_t from)
{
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
            int64_t found = first_known_failure(x, at);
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

void stride_claim(stride_index &x, int32_t b,
                  void (*found)(void *context, stride_index &x, const int64_t *entries, int64_t n), void *context)
{
    if (!x.ready || x.named_head == nullptr || x.named_head[b] == 0)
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
    int32_t at = x.named_head[b];
    x.named_head[b] = 0;
    while (at != 0) {
        int64_t j = at - 1;
        region_group g = group_at(x.image, x, j, b);
        at = g.next;
        int64_t base = j - j % region_entries;
        if (base / region_entries != region)
            hand_on();
        region = base / region_entries;
        for (int32_t i = g.first; i < g.end; i++) {
            int64_t k = g.places == nullptr ? j : base + g.places[i];
            if (test_bit(x.fails[0], k))
                continue;
            set_failure(x, k);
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
