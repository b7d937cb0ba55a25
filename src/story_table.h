// SPDX-License-Identifier: MIT
// The story table: the stories found so far and their characters.
#pragma once
#include <cstdint>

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

// The most characters that all stories together may hold. A growth past it
// fails like a refused resize, so that a document that names its text
// blocks millions of times ends with a message instead of exhausting memory.
extern int64_t story_chars_limit;

// Sets story_chars_limit from the machine's memory: a quarter of it, and
// never more than a signed 32-bit count of characters.
void set_story_chars_limit();

// Appends an empty story; the pointer lasts until the next call.
story *new_story();

// Appends n bytes (1 to 256) to the story as characters with ids 0.
void append_chars(story *s, const unsigned char *bytes, int32_t n);

// Gives the characters from to from + count - 1 of s, all already
// appended, the format id of a run.
void tag_chars(story *s, int32_t from, int32_t count, int32_t id, format_kind kind);

// Releases every story and empties the table, for test and fuzz harnesses
// that convert many documents in one process.
void reset_story_table();
