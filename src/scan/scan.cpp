// SPDX-License-Identifier: MIT
// Story recognition: a dry run and a recording pass over the header of
// every unclaimed block. The reading below is the whole algorithm; long
// lists may take the shortcuts of shortcuts.h, which give the same answer.
#include "scan/scan.h"

#include <algorithm>

#include "format/readers.h"
#include "shortcuts/shortcuts.h"

// One reading of a header in a run: the stream, and the story it fills in
// the recording pass (none in the dry run).
struct header_pass {
    image_reading &reading;
    story_storage &storage;
    shortcut_engine &engine;
    bool take_shortcuts;
    chain_cursor cursor;
    story *target;
};

static bool read_field(header_pass &p, int width, int32_t &value)
{
    int32_t status = 0;
    if (width == 4)
        value = cursor_read32(p.reading, p.cursor, status);
    else
        value = cursor_read16(p.reading, p.cursor, status);
    return status == 0;
}

// Reads one entry and makes the tests that depend only on its bytes and the
// block map, in the header's order: a text block's number is tested before
// its count is read, so that a recording pass follows no link for a count
// it does not need. The test against the characters owed is the caller's.
// Both list readers take it in their loops: kept inline there, a call per
// entry would cost a recording pass a third more.
[[gnu::always_inline]] static inline bool read_entry(header_pass &p, entry_kind kind, entry_fields &f)
{
    // An entry wholly inside the current segment is decoded in one piece:
    // no link lies between its fields, so the order of reading and testing
    // them changes nothing.
    int32_t version = p.reading.format_version;
    if (const unsigned char *at = cursor_take(p.reading.image, p.cursor, entry_bytes(version))) {
        f = decode_entry(at, kind, version);
        return entry_passes(p.reading, f, kind);
    }
    if (kind == text_entry) {
        if (!read_field(p, 4, f.first) || !text_block_free(p.reading, f.first))
            return false;
        return read_field(p, short_field_width(version), f.count) && text_count_passes(f.count);
    }
    return read_field(p, short_field_width(version), f.first) && read_field(p, 4, f.count) && run_count_passes(f.count);
}

// The recording pass's use of an entry that passed every test; false when
// the story cannot grow, which ends the run.
static bool add_to_story(header_pass &p, entry_kind kind, entry_fields f, int32_t &index, format_kind ids)
{
    if (kind == text_entry)
        return append_image_chars(p.storage, p.target, int64_t{f.first - 1} * block_size, f.count);
    if (!tag_chars(p.storage, p.target, index, f.count, f.first, ids))
        return false;
    index += f.count;
    return true;
}

// A recording pass's run list may step over runs inside a segment at once;
// it claims what reading them one by one would, as segments are entered
// only between such steps. -1 when the run cannot go on.
static int32_t take_runs(header_pass &p, entry_kind kind, int32_t left, int32_t &owed, int32_t &index, format_kind ids)
{
    if (p.target == nullptr || kind != run_entry || !p.take_shortcuts || left < shortcut_floor)
        return 0;
    int64_t sum = 0;
    int32_t taken = checked_take_runs_inside(p.engine, p.storage, p.cursor, left, owed, p.target, index, ids, sum);
    owed -= static_cast<int32_t>(sum);
    return taken;
}

// A dry run's long list, read as below but a segment's entries at a time,
// until the shortcuts take the rest (shortcuts.h).
static bool read_long_list(header_pass &p, entry_kind kind, int32_t entries, int32_t text_length)
{
    const image_reading &in = p.reading;
    shortcut_engine &engine = p.engine;
    plain_reading reading = start_plain_reading(engine);
    int32_t eb = entry_bytes(in.format_version);
    int64_t owed = text_length;
    for (int64_t left = entries; left > 0;) {
        bool within = reading.read < reading.allowance;
        if ((reading.hand_over || !within) && left >= shortcut_floor) {
            int64_t sum = 0;
            auto count = static_cast<int32_t>(left);
            bool passes = checked_walk_list(engine, kind, p.cursor, count, owed, sum) == list_passes && sum == owed;
            finish_plain_reading(engine, reading, passes);
            return passes;
        }
        int64_t n = std::min(entries_before_link(in, p.cursor), left);
        if (within)
            n = std::min(n, reading.allowance - reading.read);
        if (n > 0) {
            const unsigned char *at = cursor_take(in.image, p.cursor, static_cast<int32_t>(n * eb));
            int64_t sum = 0;
            reading.read += n;
            if (entries_within(in, kind, at, n, owed, sum) < n) {
                finish_plain_reading(engine, reading, false);
                return false;
            }
            owed -= sum;
            left -= n;
            continue;
        }
        uint64_t entered = segment_entered(engine, kind, p.cursor);
        entry_fields f{0, 0};
        reading.read++;
        if (!read_entry(p, kind, f) || f.count > owed) {
            finish_plain_reading(engine, reading, false);
            return false;
        }
        owed -= f.count;
        left--;
        laps_taken laps = after_link_crossing(engine, reading, entered, left, owed);
        left -= laps.entries;
        owed -= laps.sum;
    }
    finish_plain_reading(engine, reading, owed == 0);
    return owed == 0;
}

// Reads a list of entries whose counts must add up to exactly the text
// length, each count no more than what is still owed.
static bool read_entries(header_pass &p, entry_kind kind, int32_t entries, int32_t text_length, format_kind ids)
{
    if (p.target == nullptr && p.take_shortcuts && entries >= shortcut_floor)
        return read_long_list(p, kind, entries, text_length);
    int32_t owed = text_length;
    int32_t index = 0;
    for (int32_t left = entries; left > 0; left--) {
        int32_t taken = take_runs(p, kind, left, owed, index, ids);
        if (taken < 0)
            return false;
        left -= taken;
        if (left == 0)
            break;
        entry_fields f{0, 0};
        if (!read_entry(p, kind, f) || f.count > owed)
            return false;
        owed -= f.count;
        if (p.target != nullptr && !add_to_story(p, kind, f, index, ids))
            return false;
    }
    return owed == 0;
}

static bool read_text_blocks(header_pass &p, int32_t text_length)
{
    int32_t list_size = 0;
    int32_t eb = entry_bytes(p.reading.format_version);
    if (!read_field(p, 4, list_size) || list_size <= 0 || list_size % eb != 0)
        return false;
    return read_entries(p, text_entry, list_size / eb, text_length, char_format_ids);
}

// A run list: its size in bytes, then whole runs of (id, count); leftover
// bytes are not skipped.
static bool read_runs(header_pass &p, int32_t text_length, format_kind ids)
{
    int32_t list_size = 0;
    if (!read_field(p, 4, list_size) || list_size < 0)
        return false;
    return read_entries(p, run_entry, list_size / entry_bytes(p.reading.format_version), text_length, ids);
}

bool parse_story(const story_scan &scan, int32_t candidate, bool recording)
{
    header_pass p{scan.reading,
                  scan.storage,
                  scan.engine,
                  scan.take_shortcuts,
                  {int64_t{candidate} * block_size, single_segment_data},
                  nullptr};
    image_reading &reading = scan.reading;
    if (recording) {
        claim_block(reading.claims, candidate);
        p.target = new_story(scan.storage);
        if (p.target == nullptr)
            return false;
        p.target->candidate = candidate;
    }
    reading.claims.claim_on_entry = recording;
    int32_t text_length = 0;
    if (!read_field(p, 4, text_length) || text_length <= 0)
        return false;
    return read_text_blocks(p, text_length) && read_runs(p, text_length, char_format_ids) &&
           read_runs(p, text_length, para_format_ids);
}

// The dry run's first tests, on the fields that lie in the candidate block
// itself, read straight from it: the text length, the text list's size,
// and its first entry's block number and byte count. Most blocks of a
// document are not story headers and fail here; a block that passes is
// read again from its start by the dry run proper.
static bool header_start_passes(const image_reading &reading, int32_t candidate)
{
    const unsigned char *p = block_bytes(reading.image, candidate);
    int32_t text_length = entry_be32(p);
    int32_t list_size = entry_be32(p + 4);
    if (text_length <= 0 || list_size <= 0 || list_size % entry_bytes(reading.format_version) != 0)
        return false;
    entry_fields first = decode_entry(p + 8, text_entry, reading.format_version);
    return entry_passes(reading, first, text_entry) && first.count <= text_length;
}

// A header whose reading ran out of memory stops the scan: the run ends.
static bool scan_can_go_on(const story_scan &scan)
{
    return !scan.storage.failed && !shortcuts_short_of_memory(scan.engine);
}

// The scan reads the first bytes of every block, 256 bytes apart, which
// the processor's own prefetching does not follow across pages: asking for
// the block a page ahead hides most of the wait.
constexpr int32_t scan_prefetch_blocks = 16;

bool scan_stories(const story_scan &scan)
{
    const image_reading &reading = scan.reading;
    int32_t blocks = reading.block_count;
    for (int32_t k = 0; k < blocks; k++) {
        if (k + scan_prefetch_blocks < blocks)
            __builtin_prefetch(block_bytes(reading.image, k + scan_prefetch_blocks));
        if (block_claimed(reading.claims, k))
            continue;
        if (scan.take_shortcuts && !header_start_passes(reading, k))
            continue;
        if (parse_story(scan, k, false))
            parse_story(scan, k, true);
        if (!scan_can_go_on(scan))
            return false;
    }
    return true;
}
