// The story table and the recognition of story headers among the unclaimed blocks.
#pragma once
#include <cstdint>

#include "blocks.h"

// One text byte and the format ids of its runs, packed to the 10 bytes its
// fields need: a story may hold hundreds of millions of them.
struct [[gnu::packed]] story_char {
    uint8_t code;
    uint8_t flag;
    int32_t char_format;
    int32_t para_format;
};
static_assert(sizeof(story_char) == 10);

// Which of a character's two format ids a run list sets.
enum format_kind { char_format_ids, para_format_ids };

struct story {
    story_char *chars;
    int32_t count;
    int32_t capacity;
};

struct story_table {
    story *stories;
    int32_t count;
    int32_t capacity;
};

// The stories found so far, in the order of their candidate blocks.
extern story_table run_stories;

// 3 or 4, from the command line; -1 until it is chosen.
extern int32_t format_version;

// The most characters that all stories together may hold. A growth past it
// fails like a refused resize, so that a document that names its text
// blocks millions of times ends with a message instead of exhausting memory.
extern int64_t story_chars_limit;

// 1: a dry run takes shortcuts that it can prove change nothing: it skips
// the laps of a stream that repeats, gives up on a track known to fail
// before its list ends, and takes known segments of a track at once. The
// result is the same either way; tests set it to 0 to compare against a
// dry run that reads every entry.
extern int32_t dry_run_shortcuts;

// Sets story_chars_limit from the machine's memory: a quarter of it, and
// never more than a signed 32-bit count of characters.
void set_story_chars_limit();

// Appends an empty story; the pointer lasts until the next call.
story *new_story();

// Appends n bytes (1 to 256) to the story as characters with ids 0.
void append_chars(story *s, const unsigned char *bytes, int32_t n);

// Reads the header that starts at block candidate: record 0 is the dry run,
// which changes nothing; record 1 claims, records and tags. 1 when every
// read and test passes, 0 at the first that does not.
int parse_story(const doc_image &image, int32_t block_count, int32_t candidate, int record);

// Tries every unclaimed block, in ascending order, as the start of a story.
void scan_stories(const doc_image &image);

// Releases every story and empties the table, for test and fuzz harnesses
// that convert many documents in one process.
void reset_story_table();
