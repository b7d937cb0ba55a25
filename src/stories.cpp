// SPDX-License-Identifier: MIT
// Story recognition: a dry run and a recording pass over the header of
// every unclaimed block.
#include "stories.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "report.h"

int32_t format_version = -1;
int32_t dry_run_shortcuts = 1;

// One reading of a header: the stream, and the story it fills in the
// recording pass (none in the dry run).
struct header_pass {
    const doc_image &image;
    int32_t block_count;
    chain_cursor cursor;
    story *target;
};

static bool read_field(header_pass &p, int width, int32_t &value)
{
    int32_t status = 0;
    if (width == 4)
        value = cursor_read32(p.image, p.block_count, p.cursor, status);
    else
        value = cursor_read16(p.image, p.block_count, p.cursor, status);
    return status == 0;
}

// Version 3 keeps byte counts and format ids in 16 bits, so its entries are 6 bytes.
static int32_t entry_bytes() { return format_version == 3 ? 6 : 8; }
static int short_field_width() { return format_version == 3 ? 2 : 4; }

// The two shapes of list entry: a text block (block number, byte count) and
// a run (format id, character count).
enum record_kind { text_record = 0, run_record = 1 };

// Reads one entry and makes the tests that depend only on its bytes and the
// block map, in the header's order: a text block's number is tested before
// its count is read. The test against the characters owed is the caller's.
static bool read_record(header_pass &p, record_kind kind, int32_t &first, int32_t &count)
{
    if (kind == text_record) {
        if (!read_field(p, 4, first) || first < 1 || first > p.block_count || block_claimed(first - 1))
            return false;
        return read_field(p, short_field_width(), count) && count >= 1 && count <= block_size;
    }
    return read_field(p, short_field_width(), first) && read_field(p, 4, count) && count >= 0;
}

// True when the entry just read followed a link: a plain read lowers
// data_left by exactly one entry, and entering a segment raises it to at
// least 250 less the few bytes taken there.
static bool entered_segment(const chain_cursor &c, int32_t data_left_before)
{
    return c.data_left > data_left_before - entry_bytes();
}

// Finds a lap in a dry run's list. While nothing is claimed, what the stream
// delivers from a point on depends only on the cursor there; so when the
// cursor stands the same at two entry boundaries of one list, the entries
// between them repeat for ever, each passing its own tests again. Brent's
// method keeps one saved boundary and finds the repeat within a few laps.
struct lap_finder {
    chain_cursor saved;
    int32_t saved_left;   // entries still to read at the saved boundary
    int32_t saved_owed;   // characters still owed there
    uint32_t power;
    uint32_t steps;
    bool skipped;
};

static lap_finder new_lap_finder()
{
    return lap_finder{{-1, -1}, 0, 0, 1, 1, false};
}

// Called at each entry boundary of a dry run's list, with the entries left
// and the characters owed; a boundary seen twice in a row (after a segment
// taken at once) is no lap. A lap of k entries owing s characters in all
// passes again exactly when at least k entries are left and s are still
// owed: counts are never negative, so the lap's largest running total is
// its whole sum. Whole laps that pass are taken at once; what remains is
// less than a lap of entries or of characters, and is read as usual.
static void skip_laps(lap_finder &f, const chain_cursor &c, int32_t &left, int32_t &owed)
{
    if (f.skipped)
        return;
    if (c.position == f.saved.position && c.data_left == f.saved.data_left && f.saved_left != left) {
        int32_t lap_records = f.saved_left - left;
        int32_t lap_owed = f.saved_owed - owed;
        int32_t laps = left / lap_records;
        if (lap_owed > 0 && owed / lap_owed < laps)
            laps = owed / lap_owed;
        left -= laps * lap_records;
        owed -= laps * lap_owed;
        f.skipped = true;
        return;
    }
    if (f.steps == f.power) {
        f.saved = c;
        f.saved_left = left;
        f.saved_owed = owed;
        f.power *= 2;
        f.steps = 0;
    }
    f.steps++;
}

// Tracks: how many entries of one kind pass their own tests from an entry
// boundary just inside a segment to the first that does not, following the
// stream through its links. A dry run with more entries left than that
// fails, whatever it owes. Claims only ever add failures, so a number
// found before later claims is an upper bound and "more than it" still
// means failure: the memory is kept for the whole scan. Its keys are the
// first boundaries after a link, which a stream reaches only by entering
// a segment, so a track is followed at most once for each of them.
constexpr int64_t track_never_fails = INT64_MAX;
constexpr int64_t track_unknown = -1;
constexpr int64_t track_on_path = -2;
// The memory holds at most this many tracks, or two for every block of a
// larger document (at 64 bytes a slot and half full, as much as the
// document itself; only documents built against the scan come near that);
// past that, dry runs read every entry as before.
constexpr uint64_t track_limit_floor = uint64_t{1} << 16;

// A slot also keeps one segment of its track: the entries from its
// boundary up to and including the one that enters the next segment, the
// sum of their counts and the boundary reached, as read in the claim
// epoch it names. A dry run with enough entries left and characters owed
// takes such a segment in one step while no claim has come since.
//
// A track that ends in a failure also has, when it was followed to its end
// in the current claim epoch, its depth (segments to the failing one), the
// sum of the counts of its passing entries, and one skip: a boundary
// further on, chosen by Myers' rule (skip to the successor's skip's skip
// when the two spans are equal, else to the successor), so that the
// furthest boundary a list can reach is found in a logarithmic number of
// skips however long the track.
struct track_slot {
    uint64_t key;  // 0 when empty
    int64_t passing;
    int64_t sum_to_end;       // of the counts of the passing entries
    int32_t segment_entries;  // a segment holds at most 2^23 bytes
    uint32_t segment_sum;     // held at UINT32_MAX, above any text length
    uint32_t next_position;   // the boundary reached: positions are below 2^31
    int32_t next_data_left;
    uint32_t epoch;           // of the segment
    uint32_t exact_epoch;     // of passing, sum_to_end, depth and the skip
    uint32_t depth;
    uint32_t skip_position;
    int32_t skip_data_left;
    bool segment_fails;
};
static_assert(sizeof(track_slot) == 64);

// Counts the recording passes so far: each one claims, and so may turn
// entries and links that passed into ones that fail.
static uint32_t claim_epoch = 0;

struct track_memory {
    track_slot *slots;
    uint64_t capacity;  // a power of two
    uint64_t used;
    uint64_t limit;
    bool off;
};

static track_memory tracks = {nullptr, 0, 0, 0, false};

static uint64_t track_key(const chain_cursor &c, record_kind kind)
{
    // position < 2^31 and data_left < 2^23: both fit beside the kind.
    return ((static_cast<uint64_t>(c.position) << 24 | static_cast<uint64_t>(c.data_left)) << 1 | kind) + 1;
}

// The boundary a key was made from.
static chain_cursor boundary_of(uint64_t key)
{
    return chain_cursor{static_cast<int64_t>((key - 1) >> 25), static_cast<int32_t>(((key - 1) >> 1) & 0xFFFFFF)};
}

static track_slot *find_slot(track_slot *slots, uint64_t capacity, uint64_t key)
{
    // The finalizer of splitmix64: every key bit reaches the low bits kept.
    uint64_t i = key;
    i = (i ^ (i >> 30)) * 0xBF58476D1CE4E5B9u;
    i = (i ^ (i >> 27)) * 0x94D049BB133111EBu;
    i ^= i >> 31;
    for (;; i++) {
        track_slot &s = slots[i & (capacity - 1)];
        if (s.key == key || s.key == 0)
            return &s;
    }
}

static bool grow_tracks(int32_t block_count)
{
    if (tracks.limit == 0)
        tracks.limit = std::max<uint64_t>(track_limit_floor, uint64_t{2} * static_cast<uint64_t>(block_count));
    uint64_t capacity = tracks.capacity == 0 ? 1024 : tracks.capacity * 2;
    if (tracks.used >= tracks.limit)
        return false;
    auto *slots = static_cast<track_slot *>(std::calloc(capacity, sizeof(track_slot)));
    if (slots == nullptr)
        return false;
    for (uint64_t i = 0; i < tracks.capacity; i++)
        if (tracks.slots[i].key != 0)
            *find_slot(slots, capacity, tracks.slots[i].key) = tracks.slots[i];
    std::free(tracks.slots);
    tracks.slots = slots;
    tracks.capacity = capacity;
    return true;
}

// The slot for key, made when it is new; nullptr once the memory is full.
static track_slot *track_slot_for(uint64_t key, int32_t block_count)
{
    if (tracks.off)
        return nullptr;
    if (tracks.used * 2 >= tracks.capacity && !grow_tracks(block_count)) {
        tracks.off = true;
        return nullptr;
    }
    track_slot *s = find_slot(tracks.slots, tracks.capacity, key);
    if (s->key == 0) {
        *s = track_slot{key, track_unknown, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, true};
        s->epoch = claim_epoch - 1;  // its segment is still to be read
        s->exact_epoch = claim_epoch - 1;
        tracks.used++;
    }
    return s;
}

// Reads entries from the boundary up to and including the one that enters
// the next segment: their number, and whether all of them passed.
static bool follow_track_segment(header_pass &p, record_kind kind, int64_t &passed, int64_t &sum)
{
    for (;;) {
        int32_t before = p.cursor.data_left;
        int32_t first = 0;
        int32_t count = 0;
        if (!read_record(p, kind, first, count))
            return false;
        passed++;
        sum += count;
        if (entered_segment(p.cursor, before))
            return true;
    }
}

// Reads the segment that starts at the slot's boundary and keeps it there.
static bool read_track_segment(header_pass &ahead, record_kind kind, track_slot *slot, int64_t &passed,
                               int64_t &sum)
{
    int64_t before = passed;
    int64_t sum_before = sum;
    bool whole = follow_track_segment(ahead, kind, passed, sum);
    slot->segment_entries = static_cast<int32_t>(passed - before);
    slot->segment_sum = static_cast<uint32_t>(std::min<int64_t>(sum - sum_before, UINT32_MAX));
    slot->next_position = static_cast<uint32_t>(ahead.cursor.position);
    slot->next_data_left = ahead.cursor.data_left;
    slot->segment_fails = !whole;
    slot->epoch = claim_epoch;
    return whole;
}

// The boundaries that one track_passing call goes through, kept so that
// the number found can be written for each of them.
struct track_step {
    uint64_t key;
    int64_t passed_before;
    int64_t sum_before;
};

struct track_path {
    track_step *steps;
    size_t count;
    size_t capacity;
};

static track_path path = {nullptr, 0, 0};

static bool push_step(uint64_t key, int64_t passed, int64_t sum)
{
    if (path.count == path.capacity) {
        size_t capacity = path.capacity == 0 ? 64 : path.capacity * 2;
        void *grown = std::realloc(path.steps, capacity * sizeof(track_step));
        if (grown == nullptr)
            return false;
        path.steps = static_cast<track_step *>(grown);
        path.capacity = capacity;
    }
    path.steps[path.count++] = track_step{key, passed, sum};
    return true;
}

// How a walk along a track ended: at an entry that fails, at a boundary
// already known (whose numbers it takes on), round a loop, or out of memory.
struct track_end {
    int64_t total;      // entries passing from the walk's start
    int64_t total_sum;  // their counts
    bool exact;         // the whole track to its failure is known in this epoch
    uint32_t end_depth; // depth of the walk's last boundary, when exact
    uint64_t known_key; // the known boundary the walk reached, or 0
};

static track_slot *slot_at(uint32_t position, int32_t data_left, record_kind kind)
{
    track_slot *s = find_slot(tracks.slots, tracks.capacity, track_key(chain_cursor{position, data_left}, kind));
    return s->key == 0 ? nullptr : s;
}

static bool exact_now(const track_slot *s)
{
    return s != nullptr && s->exact_epoch == claim_epoch && s->passing >= 0 && s->passing != track_never_fails;
}

// Myers' rule for x, whose successor is y: skip to y's skip's skip when
// the spans y..z and z..w are equal, else to y itself.
static void choose_skip(track_slot *x, track_slot *y, record_kind kind)
{
    chain_cursor successor = boundary_of(y->key);
    x->skip_position = static_cast<uint32_t>(successor.position);
    x->skip_data_left = successor.data_left;
    if (y->depth == 0)
        return;
    track_slot *z = slot_at(y->skip_position, y->skip_data_left, kind);
    if (!exact_now(z) || z->depth == 0)
        return;
    track_slot *w = slot_at(z->skip_position, z->skip_data_left, kind);
    if (exact_now(w) && y->depth - z->depth == z->depth - w->depth) {
        x->skip_position = z->skip_position;
        x->skip_data_left = z->skip_data_left;
    }
}

// Writes the outcome for every boundary of the path, from its far end
// back, so that each boundary's successor is settled before it.
static void settle_path(const track_end &end, record_kind kind)
{
    bool counted = end.total != track_never_fails && end.total != track_unknown;
    track_slot *next = end.known_key != 0 ? find_slot(tracks.slots, tracks.capacity, end.known_key) : nullptr;
    for (size_t i = path.count; i-- > 0;) {
        track_slot *x = find_slot(tracks.slots, tracks.capacity, path.steps[i].key);
        x->passing = counted ? end.total - path.steps[i].passed_before : end.total;
        x->exact_epoch = claim_epoch - 1;
        if (counted && end.exact) {
            x->sum_to_end = end.total_sum - path.steps[i].sum_before;
            x->depth = end.end_depth + static_cast<uint32_t>(path.count - 1 - i);
            x->exact_epoch = claim_epoch;
            if (next != nullptr)  // the failing boundary itself has depth 0 and no skip
                choose_skip(x, next, kind);
        }
        next = x;
    }
}

// Entries of this kind that pass their own tests on the track from cursor,
// found once and remembered for every boundary the track passes; a track
// that comes round to itself never fails. track_unknown when memory is short.
static int64_t track_passing(const doc_image &image, int32_t block_count, const chain_cursor &cursor,
                             record_kind kind)
{
    path.count = 0;
    header_pass ahead{image, block_count, cursor, nullptr};
    int64_t passed = 0;
    int64_t summed = 0;
    track_end end{0, 0, false, 0, 0};
    for (;;) {
        uint64_t key = track_key(ahead.cursor, kind);
        track_slot *slot = track_slot_for(key, block_count);
        if (slot == nullptr) {
            end.total = track_unknown;
            break;
        }
        if (slot->passing == track_on_path) {
            end.total = track_never_fails;
            break;
        }
        if (slot->passing != track_unknown) {
            bool finite = slot->passing != track_never_fails;
            end.total = finite ? passed + slot->passing : track_never_fails;
            end.exact = finite && exact_now(slot);
            end.total_sum = summed + slot->sum_to_end;
            end.end_depth = slot->depth + 1;
            end.known_key = key;
            break;
        }
        if (!push_step(key, passed, summed)) {
            end.total = track_unknown;
            break;
        }
        slot->passing = track_on_path;
        if (!read_track_segment(ahead, kind, slot, passed, summed)) {
            end.total = passed;
            end.total_sum = summed;
            end.exact = true;
            break;
        }
    }
    settle_path(end, kind);
    return end.total;
}

// The boundary that the skip of an exactly known track leads to, when the
// list has the entries and owes the characters to get there.
static bool take_skip(header_pass &p, record_kind kind, const track_slot *x, int32_t &left, int32_t &owed)
{
    if (!exact_now(x) || x->depth == 0)
        return false;
    const track_slot *to = slot_at(x->skip_position, x->skip_data_left, kind);
    if (!exact_now(to))
        return false;
    int64_t entries = x->passing - to->passing;
    int64_t sum = x->sum_to_end - to->sum_to_end;
    if (entries > left || sum > owed)
        return false;
    left -= static_cast<int32_t>(entries);
    owed -= static_cast<int32_t>(sum);
    p.cursor = chain_cursor{x->skip_position, x->skip_data_left};
    return true;
}

// Takes whole segments of the track at the cursor while the list has at
// least as many entries left as a segment holds and owes at least its sum:
// first by the skips of a track known exactly, then one segment at a time,
// reading again a segment read before the latest claim. Each landing is an
// entry boundary like any other, so the lap finder sees it too, and a
// track that goes round a loop is taken a lap at a time.
static void jump_segments(header_pass &p, record_kind kind, int32_t &left, int32_t &owed, lap_finder &laps)
{
    while (left > 0 && !tracks.off && tracks.capacity != 0) {
        track_slot *slot = find_slot(tracks.slots, tracks.capacity, track_key(p.cursor, kind));
        if (slot->key == 0 || slot->passing < 0)
            return;
        if (take_skip(p, kind, slot, left, owed)) {
            skip_laps(laps, p.cursor, left, owed);
            continue;
        }
        if (slot->epoch != claim_epoch) {
            header_pass ahead{p.image, p.block_count, p.cursor, nullptr};
            int64_t passed = 0;
            int64_t sum = 0;
            read_track_segment(ahead, kind, slot, passed, sum);
        }
        if (slot->segment_fails || slot->segment_entries > left || slot->segment_sum > static_cast<uint32_t>(owed))
            return;
        left -= slot->segment_entries;
        owed -= static_cast<int32_t>(slot->segment_sum);
        p.cursor = chain_cursor{slot->next_position, slot->next_data_left};
        skip_laps(laps, p.cursor, left, owed);
    }
}

// The recording pass's use of an entry that passed every test.
static void record_entry(header_pass &p, record_kind kind, int32_t first, int32_t count, int32_t &index,
                         format_kind kind_of_ids)
{
    if (kind == text_record) {
        append_chars(p.target, block_bytes(p.image, first - 1), count);
        return;
    }
    tag_chars(p.target, index, count, first, kind_of_ids);
    index += count;
}

// Reads a list of entries whose counts must add up to exactly the text
// length, each count no more than what is still owed. A dry run may take
// repeated laps and known segments at once, and give up early on a track
// that fails sooner than the list ends; none of that changes its result.
static bool read_entries(header_pass &p, record_kind kind, int32_t entries, int32_t text_length,
                         format_kind kind_of_ids)
{
    bool shortcuts = p.target == nullptr && dry_run_shortcuts == 1;
    lap_finder laps = new_lap_finder();
    int32_t owed = text_length;
    int32_t index = 0;
    for (int32_t left = entries; left > 0;) {
        if (shortcuts) {
            skip_laps(laps, p.cursor, left, owed);
            if (left == 0)
                break;
        }
        int32_t before = p.cursor.data_left;
        int32_t first = 0;
        int32_t count = 0;
        if (!read_record(p, kind, first, count) || count > owed)
            return false;
        owed -= count;
        left--;
        if (p.target != nullptr)
            record_entry(p, kind, first, count, index, kind_of_ids);
        if (shortcuts && left > 0 && entered_segment(p.cursor, before)) {
            int64_t passing = track_passing(p.image, p.block_count, p.cursor, kind);
            if (passing != track_unknown && left > passing)
                return false;
            jump_segments(p, kind, left, owed, laps);
        }
    }
    return owed == 0;
}

static bool read_text_blocks(header_pass &p, int32_t text_length)
{
    int32_t list_size = 0;
    if (!read_field(p, 4, list_size) || list_size <= 0 || list_size % entry_bytes() != 0)
        return false;
    return read_entries(p, text_record, list_size / entry_bytes(), text_length, char_format_ids);
}

// A run list: its size in bytes, then whole runs of (id, count); leftover
// bytes are not skipped.
static bool read_runs(header_pass &p, int32_t text_length, format_kind kind_of_ids)
{
    int32_t list_size = 0;
    if (!read_field(p, 4, list_size) || list_size < 0)
        return false;
    return read_entries(p, run_record, list_size / entry_bytes(), text_length, kind_of_ids);
}

int parse_story(const doc_image &image, int32_t block_count, int32_t candidate, int record)
{
    header_pass p{image, block_count, {int64_t{candidate} * block_size, single_segment_data}, nullptr};
    if (record == 1) {
        claim_epoch++;
        claim_block(candidate);
        p.target = new_story();
    }
    claim_on_entry = record;
    int32_t text_length = 0;
    if (!read_field(p, 4, text_length) || text_length <= 0)
        return 0;
    if (!read_text_blocks(p, text_length))
        return 0;
    if (!read_runs(p, text_length, char_format_ids))
        return 0;
    if (!read_runs(p, text_length, para_format_ids))
        return 0;
    return 1;
}

void scan_stories(const doc_image &image)
{
    int32_t blocks = block_count_of(image);
    for (int32_t k = 0; k < blocks; k++) {
        if (block_claimed(k))
            continue;
        if (parse_story(image, blocks, k, 0) == 1)
            parse_story(image, blocks, k, 1);
    }
}

void reset_story_scan()
{
    std::free(tracks.slots);
    tracks = track_memory{nullptr, 0, 0, 0, false};
    path.count = 0;
    claim_epoch = 0;
}
