// SPDX-License-Identifier: MIT
// The story table: the stories found so far, each holding its text as one
// byte per character and its format ids as the runs that set them.
#pragma once
#include <cstdint>

// One character as the table gives it back: its byte, a flag that is
// always 0, and the format ids of its runs.
struct story_char {
    uint8_t code;
    uint8_t flag;
    int32_t char_format;
    int32_t para_format;
};

// Which of a character's two format ids a run list sets.
enum format_kind { char_format_ids, para_format_ids };

// Characters from the previous run's end (0 for the first run) up to
// end - 1 carry id.
struct format_run {
    int32_t end;
    int32_t id;
};

// The ids of one kind: runs with ascending ends, and id 0 past the last.
// Should the runs come to take more room than one id per character (runs
// of a character or two, or ids set out of order), the story keeps one id
// per character in each instead, and runs is left empty.
struct format_ids {
    format_run *runs;
    int32_t count;
    int32_t capacity;
    int32_t *each;
};

struct story {
    unsigned char *code;  // the text bytes, unchanged from the document
    int32_t count;        // characters in use
    int32_t capacity;     // characters there is room for
    format_ids char_ids;
    format_ids para_ids;
    int32_t candidate;    // the block of its header
};

struct story_table {
    story *stories;
    int32_t count;
    int32_t capacity;
};

// The stories found so far, in the order of their candidate blocks.
extern story_table run_stories;

// The most bytes that all stories together may reserve for their text and
// ids. A growth past it fails like a refused resize, so that a document
// that names its text blocks millions of times ends with a message instead
// of exhausting memory.
extern int64_t story_storage_limit;

// Sets story_storage_limit from the machine's memory: a quarter of it.
void set_story_storage_limit();

// Appends an empty story; the pointer lasts until the next call.
story *new_story();

// Appends n bytes (1 to 256) to the story as characters with ids 0.
void append_chars(story *s, const unsigned char *bytes, int32_t n);

// Gives the characters from to from + count - 1 of s the format id of a
// run; characters not yet appended are left out.
void tag_chars(story *s, int32_t from, int32_t count, int32_t id, format_kind kind);

// Character index of s, which is below its count, with its ids.
story_char story_char_at(const story &s, int32_t index);

// Releases every story and empties the table, for test and fuzz harnesses
// that convert many documents in one process.
void reset_story_table();
