// The story table, and story recognition: a dry run and a recording pass
// over the header of every unclaimed block.
#include "stories.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "report.h"

story_table run_stories = {nullptr, 0, 0};
int32_t format_version = -1;
int64_t story_chars_limit = INT32_MAX;
int32_t skip_repeated_laps = 1;

// Characters that all stories have room for: the sum of their capacities.
static int64_t chars_reserved = 0;

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;
// A story's array grows to 128 entries beyond its new count.
constexpr int32_t story_spare_chars = 128;

void set_story_chars_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    int64_t limit = INT32_MAX;
    if (pages > 0 && page_size > 0) {
        int64_t quarter = int64_t{pages} / 4 * page_size;
        if (quarter / int64_t{sizeof(story_char)} < limit)
            limit = quarter / int64_t{sizeof(story_char)};
    }
    story_chars_limit = limit;
}

[[noreturn]] static void growth_failed()
{
    report_system_error("realloc");
    end_run(1);
}

story *new_story()
{
    story_table &t = run_stories;
    if (t.count == t.capacity) {
        int64_t room = int64_t{t.capacity} + story_table_step;
        void *grown = std::realloc(t.stories, static_cast<size_t>(room) * sizeof(story));
        if (grown == nullptr)
            growth_failed();
        t.stories = static_cast<story *>(grown);
        t.capacity = static_cast<int32_t>(room);
    }
    t.stories[t.count] = story{nullptr, 0, 0};
    return &t.stories[t.count++];
}

void append_chars(story *s, const unsigned char *bytes, int32_t n)
{
    int64_t need = int64_t{s->count} + n + story_spare_chars;
    if (need > s->capacity) {
        // Sizes are 64-bit here, so neither need nor the byte size can wrap;
        // past the limits the growth fails as the heap would have refused it.
        if (need > INT32_MAX || chars_reserved - s->capacity + need > story_chars_limit) {
            errno = ENOMEM;
            growth_failed();
        }
        void *grown = std::realloc(s->chars, static_cast<size_t>(need) * sizeof(story_char));
        if (grown == nullptr)
            growth_failed();
        chars_reserved += need - s->capacity;
        s->chars = static_cast<story_char *>(grown);
        s->capacity = static_cast<int32_t>(need);
    }
    story_char *out = s->chars + s->count;
    for (int32_t i = 0; i < n; i++)
        out[i] = story_char{bytes[i], 0, 0, 0};
    s->count += n;
}

// One reading of a header: the stream, and the story it fills in the
// recording pass (none in the dry run).
struct header_pass {
    const doc_image &image;
    int32_t block_count;
    chain_cursor cursor;
    story *target;
};

// Finds a lap in a dry run's list. While nothing is claimed, what the stream
// delivers from a point on depends only on the cursor there; so when the
// cursor stands the same at two record boundaries of one list, the records
// between them repeat for ever, each passing its own tests again. Brent's
// method keeps one saved boundary and finds the repeat within a few laps.
struct lap_finder {
    chain_cursor saved;
    int32_t saved_left;   // records still to read at the saved boundary
    int32_t saved_owed;   // characters still owed there
    uint32_t power;
    uint32_t steps;
    bool skipped;
};

static lap_finder new_lap_finder()
{
    return lap_finder{{-1, -1}, 0, 0, 1, 1, false};
}

// Called at each record boundary of a dry run's list, with the records left
// and the characters owed. A lap of k records owing s characters in all
// passes again exactly when at least k records are left and s are still
// owed: counts are never negative, so the lap's largest running total is
// its whole sum. Whole laps that pass are taken at once; what remains is
// less than a lap of records or of characters, and is read as usual.
static void skip_laps(lap_finder &f, const chain_cursor &c, int32_t &left, int32_t &owed)
{
    if (f.skipped)
        return;
    if (c.position == f.saved.position && c.data_left == f.saved.data_left) {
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

static bool finds_laps(const header_pass &p)
{
    return p.target == nullptr && skip_repeated_laps == 1;
}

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

static bool read_text_blocks(header_pass &p, int32_t text_length)
{
    int32_t list_size = 0;
    if (!read_field(p, 4, list_size) || list_size <= 0 || list_size % entry_bytes() != 0)
        return false;
    int32_t owed = text_length;
    lap_finder laps = new_lap_finder();
    for (int32_t left = list_size / entry_bytes(); left > 0; left--) {
        if (finds_laps(p)) {
            skip_laps(laps, p.cursor, left, owed);
            if (left == 0)
                break;
        }
        int32_t v = 0;
        if (!read_field(p, 4, v) || v < 1 || v > p.block_count || block_claimed(v - 1))
            return false;
        int32_t c = 0;
        if (!read_field(p, short_field_width(), c) || c <= 0 || c > block_size || c > owed)
            return false;
        owed -= c;
        if (p.target != nullptr)
            append_chars(p.target, block_bytes(p.image, v - 1), c);
    }
    return owed == 0;
}

static void tag_run(story *s, int32_t from, int32_t count, int32_t id, int32_t story_char::*field)
{
    story_char *c = s->chars + from;
    for (int32_t i = 0; i < count; i++)
        c[i].*field = id;
}

// A run list: its size in bytes, then whole runs of (id, count) whose
// counts must add up to the text length; leftover bytes are not skipped.
static bool read_runs(header_pass &p, int32_t text_length, int32_t story_char::*field)
{
    int32_t list_size = 0;
    if (!read_field(p, 4, list_size) || list_size < 0)
        return false;
    int32_t owed = text_length;
    int32_t index = 0;
    lap_finder laps = new_lap_finder();
    for (int32_t left = list_size / entry_bytes(); left > 0; left--) {
        if (finds_laps(p)) {
            skip_laps(laps, p.cursor, left, owed);
            if (left == 0)
                break;
        }
        int32_t id = 0;
        int32_t c = 0;
        if (!read_field(p, short_field_width(), id) || !read_field(p, 4, c) || c < 0)
            return false;
        owed -= c;
        if (owed < 0)
            return false;
        if (p.target != nullptr) {
            tag_run(p.target, index, c, id, field);
            index += c;
        }
    }
    return owed == 0;
}

int parse_story(const doc_image &image, int32_t block_count, int32_t candidate, int record)
{
    header_pass p{image, block_count, {int64_t{candidate} * block_size, single_segment_data}, nullptr};
    if (record == 1) {
        claim_block(candidate);
        p.target = new_story();
    }
    claim_on_entry = record;
    int32_t text_length = 0;
    if (!read_field(p, 4, text_length) || text_length <= 0)
        return 0;
    if (!read_text_blocks(p, text_length))
        return 0;
    if (!read_runs(p, text_length, &story_char::char_format))
        return 0;
    if (!read_runs(p, text_length, &story_char::para_format))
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

void reset_story_table()
{
    for (int32_t i = 0; i < run_stories.count; i++)
        std::free(run_stories.stories[i].chars);
    std::free(run_stories.stories);
    run_stories = story_table{nullptr, 0, 0};
    chars_reserved = 0;
}
