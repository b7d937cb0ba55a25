// SPDX-License-Identifier: MIT
// What the files of the story storage share: the limit's accounting, the
// arena's calls, and the calls through which the table, the text and the
// format ids meet. Only src/stories/ and its tests include it; the other
// rooms use story_table.h.
#pragma once
#include <cstdint>

#include "stories/story_table.h"

// The sizes the storage counts in.
constexpr int64_t run_bytes = sizeof(format_run);
constexpr int64_t id_bytes = sizeof(int32_t);
constexpr int64_t span_bytes_each = sizeof(text_span);
// Spans and coded ids start on a multiple of 4 bytes, which their fields
// need; kept bytes anywhere.
constexpr int64_t word_align = 4;

// The limit's accounting, here so that every growth inlines it.

// A growth that cannot be had fails for good: the run ends with the
// "realloc" report.
inline bool growth_failed(story_storage &st)
{
    st.failed = true;
    return false;
}

// Counts more bytes of story storage, failing as a refused resize would
// past the limit. All sizes here are 64-bit and at most a few times
// 2^31, so none of them can wrap.
inline bool reserve_storage(story_storage &st, int64_t more)
{
    if (st.failed || more > st.limit - st.reserved)
        return growth_failed(st);
    st.reserved += more;
    return true;
}

// The arena (story_arena.cpp).

// Gives an array of old_bytes (none when old is null) room for exactly
// bytes, keeping its first keep bytes, at a multiple of align; nullptr,
// with the storage failed, when there is no room.
void *resize_array(story_storage &st, void *old, int64_t old_bytes, int64_t bytes, int64_t keep, int64_t align);

// Gives back the room of array past used_bytes of its room_bytes, when it
// is the last array handed out.
void give_back_room(arena_chunk &arena, const void *array, int64_t room_bytes, int64_t used_bytes);

// Unmaps every mapping of the arena.
void release_arena(story_storage &st);

// The text (story_text.cpp).

// Appends n bytes (1 to 256) as copies kept with the story, as
// append_image_chars keeps an entry shorter than shortest_reference (the
// tests give it bytes of their own); false when the story cannot grow.
bool append_copied_chars(story_storage &st, story *s, const unsigned char *bytes, int32_t n);

// A finished story keeps no spare room: its spans or its kept bytes, when
// handed out last, give back the room past what they hold.
void give_back_spare_text_room(story_storage &st, const story &s);

// The format ids (format_ids.cpp).

// Room for n more characters of s, the newest story, in the ids kept one
// per character, and never past 2^31 - 1 characters; false, with the
// storage failed, when there is none.
bool room_for_chars(story_storage &st, const story &s, int32_t n);

// The n characters appended at from get ids 0 where ids are kept one per
// character.
void zero_ids_of_new_chars(story_storage &st, int32_t from, int32_t n);

// Codes the ids of s, the newest story, in the forms that take the least
// room, and empties the work lists for the next; false when the storage
// cannot hold them.
bool code_ids(story_storage &st, story &s);

// The id of kind of character index of s.
int32_t id_at(const story_storage &st, const story &s, format_kind kind, int32_t index);

// Frees the work lists.
void release_id_work(story_storage &st);
