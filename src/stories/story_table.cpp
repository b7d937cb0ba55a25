// SPDX-License-Identifier: MIT
// The story table: stories in the order of their candidate blocks, made
// one at a time, each finished when the next begins; and the storage's
// start and end.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "stories/storage_internal.h"

static_assert(sizeof(void *) != 8 || sizeof(story) == 40, "a story is 40 bytes on a 64-bit machine");

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;

void start_story_storage(story_storage &st, const doc_image &image, int64_t limit)
{
    reset_story_storage(st);
    st.image = image;
    st.limit = limit;
}

// The newest story is finished when the next begins: it gives back its
// spare room, then its ids are coded; false when the storage cannot hold
// them.
static bool finish_story(story_storage &st, story &s)
{
    give_back_spare_text_room(st, s);
    return code_ids(st, s);
}

story *new_story(story_storage &st)
{
    story_table &t = st.table;
    if (st.failed)
        return nullptr;
    if (t.count > 0 && t.rows[t.count - 1].char_form == id_open && !finish_story(st, t.rows[t.count - 1]))
        return nullptr;
    if (t.count == t.capacity) {
        int64_t room = int64_t{t.capacity} + story_table_step;
        void *grown = std::realloc(t.rows, static_cast<size_t>(room) * sizeof(story));
        if (grown == nullptr) {
            growth_failed(st);
            return nullptr;
        }
        t.rows = static_cast<story *>(grown);
        t.capacity = static_cast<int32_t>(room);
    }
    t.rows[t.count] = story{};
    t.rows[t.count].candidate = -1;
    t.rows[t.count].char_form = id_open;
    t.rows[t.count].para_form = id_open;
    st.room = story_room{0, 0, 0};
    return &t.rows[t.count++];
}

story_char story_char_at(const story_storage &st, const story &s, int32_t index)
{
    // The first span that ends after index holds it.
    const text_span *span = std::upper_bound(s.spans, s.spans + s.span_count, index,
                                             [](int32_t i, const text_span &t) { return i < t.end; });
    auto k = static_cast<int32_t>(span - s.spans);
    int32_t length = 0;
    const unsigned char *bytes = span_bytes(st, s, k, length);
    int32_t start = span->end - length;
    return story_char{bytes[index - start], id_at(st, s, char_format_ids, index), id_at(st, s, para_format_ids, index)};
}

void reset_story_storage(story_storage &st)
{
    std::free(st.table.rows);
    release_arena(st);
    release_id_work(st);
    st = story_storage{};
    st.limit = INT64_MAX;
}
