// SPDX-License-Identifier: MIT
// The story storage, as the other folders see it: the story table, the
// stories found so far, each holding its text as the stretches of the
// image its text entries name (and copies of the short ones) and its
// format ids as the runs that set them, and the memory they live in.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/image.h"

// One character as the table gives it back: its byte and the format ids
// of its runs.
struct story_char {
    uint8_t code;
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

// How a finished story keeps the ids of one kind. id_whole: every
// character has one id (0 when no run set any). id_runs: runs with
// ascending ends, and id 0 past the last. id_each_1, _2 and _4: one id per
// character in that many bytes, signed, the fewest that hold every id of
// the kind. The newest story's ids are open: they are kept in the
// storage's work lists (id_work) until the next story begins, and then
// coded in the form that takes the least room.
enum id_form : uint8_t { id_whole, id_runs, id_each_1, id_each_2, id_each_4, id_open };

// A story's ids: when both kinds are whole, their two ids (character,
// paragraph); otherwise a coded block in the story storage, the part of
// the character ids, then that of the paragraph ids, each a multiple of
// 4 bytes: a whole id (4 bytes), a run count and the runs (4 + 8 a run),
// or the ids one per character.
union story_ids {
    int32_t whole[2];
    const unsigned char *coded;
};

// Characters from the previous span's end (0 for the first) up to end - 1
// are the bytes at `from`: an offset into the image, or, with kept_bytes
// set, into the story's own kept bytes.
struct text_span {
    int32_t end;
    uint32_t from;
};
constexpr uint32_t kept_bytes = uint32_t{1} << 31;

// A story's text is a list of spans. An entry that names at least
// shortest_reference bytes is kept as a span of the image, or lengthens the
// last span when it continues it; a shorter entry's bytes are copied into
// the story's kept bytes, where they lengthen a span of kept bytes. Each
// span then stands for 16 characters or more, or borders on one that does,
// so a story keeps at most one byte a character, plus 8.
constexpr int32_t shortest_reference = 16;

// 40 bytes. Only the newest story grows, so the room each of its arrays
// has, and its count of kept bytes, are kept once, with the storage
// (story_room), not with every story.
struct story {
    text_span *spans;
    unsigned char *kept;
    story_ids ids;
    int32_t span_count;
    int32_t count;      // characters
    int32_t candidate;  // the block of its header
    id_form char_form;
    id_form para_form;
};

// The room of the newest story's arrays: spans and kept bytes, and how
// many kept bytes it has.
struct story_room {
    int32_t spans;
    int32_t kept;
    int32_t kept_count;
};

// The ids of one kind of the newest story, as they are set: runs with
// ascending ends (id 0 past the last), until runs cannot hold them (a run
// set over part of an earlier one) or would take more room than one id per
// character; from then on one id per character (one_each). Both lists are
// kept for the next story, unless they have grown past work_keep_bytes.
struct id_work {
    format_run *runs;
    int32_t *each;
    int32_t run_count;
    int32_t run_room;
    int32_t each_room;
    bool one_each;
};

// The stories found so far, in the order of their candidate blocks: rows
// [0, count) of room for capacity.
struct story_table {
    story *rows;
    int32_t count;
    int32_t capacity;
};

// A run's stories and the memory they live in. A story's arrays live in
// mappings handed out from the end of the newest one (arena); the full
// ones are kept in old_chunks. reserved counts the bytes that all stories
// keep (their spans and kept bytes, their coded ids, and the room of the
// work lists), which may not pass limit: a growth past it fails like a
// refused resize, so that a document that names its text blocks millions
// of times ends with a message instead of exhausting memory. Once a growth
// has failed, failed stays set, every later growth fails, and the run ends
// with the "realloc" report.
struct arena_chunk {
    unsigned char *base;
    int64_t size;
    int64_t used;
};

struct story_storage {
    story_table table;
    doc_image image;  // the image the spans name
    int64_t limit;    // the story storage limit
    int64_t reserved;
    story_room room;  // of the newest story, the only one that grows
    id_work work[2];  // its ids while it is open, by format_kind
    arena_chunk arena;
    arena_chunk *old_chunks;
    size_t old_chunk_count;
    size_t old_chunk_capacity;
    bool failed;
};

// A quarter of the machine's memory: the storage limit of a run unless its
// caller sets another.
int64_t machine_story_storage_limit();

// Empties st for a run over image, with that limit.
void start_story_storage(story_storage &st, const doc_image &image, int64_t limit);

// Appends an empty story, after coding the ids of the one before; the
// pointer lasts until the next call. nullptr when the table or the storage
// cannot grow. The functions below that add to a story are
// given the newest.
story *new_story(story_storage &st);

// Appends the n bytes (1 to 256) at offset of the image to the story as
// characters with ids 0; the caller has tested that they lie in the image.
// false when the story cannot grow.
bool append_image_chars(story_storage &st, story *s, int64_t offset, int32_t n);

// The bytes of span k of s, and how many there are.
const unsigned char *span_bytes(const story_storage &st, const story &s, int32_t k, int32_t &length);

// Gives the characters from to from + count - 1 of s the format id of a
// run; characters not yet appended are left out. false when the ids cannot
// grow.
bool tag_chars(story_storage &st, story *s, int32_t from, int32_t count, int32_t id, format_kind kind);

// Character index of s, which is below its count, with its ids.
story_char story_char_at(const story_storage &st, const story &s, int32_t index);

// Releases every story and the storage, leaving st empty.
void reset_story_storage(story_storage &st);
