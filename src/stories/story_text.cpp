// SPDX-License-Identifier: MIT
// A story's text: spans of the image that its text entries name, and the
// bytes of short entries copied into its kept bytes.
#include <algorithm>
#include <climits>
#include <cstring>

#include "format/readers.h"
#include "stories/storage_internal.h"

// A story's spans start with room for 1 and double, and its kept bytes
// with room for its first copy; when the story is finished, whichever of
// the two was handed out last gives its spare room back.
constexpr int64_t first_span_room = 1;

static bool push_span(story_storage &st, story *s, uint32_t from)
{
    if (s->span_count == st.room.spans) {
        int64_t room = st.room.spans == 0 ? first_span_room : int64_t{st.room.spans} * 2;
        room = std::min(room, int64_t{INT32_MAX});
        auto *spans = static_cast<text_span *>(resize_array(st, s->spans, st.room.spans * span_bytes_each,
                                                            room * span_bytes_each, s->span_count * span_bytes_each,
                                                            word_align));
        if (spans == nullptr)
            return false;
        s->spans = spans;
        st.room.spans = static_cast<int32_t>(room);
    }
    if (!reserve_storage(st, span_bytes_each))
        return false;
    s->spans[s->span_count++] = text_span{s->count, from};
    return true;
}

// The characters since the end of the span before the last.
static int32_t last_span_length(const story &s)
{
    int32_t start = s.span_count > 1 ? s.spans[s.span_count - 2].end : 0;
    return s.spans[s.span_count - 1].end - start;
}

// Copies n bytes to the end of s's kept bytes, in a span of kept bytes.
static bool keep_bytes(story_storage &st, story *s, const unsigned char *bytes, int32_t n)
{
    int32_t &kept_count = st.room.kept_count;
    if (int64_t{kept_count} + n > st.room.kept) {
        int64_t room = std::max(int64_t{st.room.kept} * 2, int64_t{kept_count} + n);
        room = std::min(room, int64_t{INT32_MAX});
        auto *kept = static_cast<unsigned char *>(resize_array(st, s->kept, st.room.kept, room, kept_count, 1));
        if (kept == nullptr)
            return false;
        s->kept = kept;
        st.room.kept = static_cast<int32_t>(room);
    }
    bool continues = s->span_count > 0 && (s->spans[s->span_count - 1].from & kept_bytes) != 0;
    if (!continues && !push_span(st, s, kept_bytes | static_cast<uint32_t>(kept_count)))
        return false;
    if (!reserve_storage(st, n))
        return false;
    std::memcpy(s->kept + kept_count, bytes, static_cast<size_t>(n));
    kept_count += n;
    return true;
}

// The characters just appended: ids 0, and the last span reaches them.
static void finish_append(story_storage &st, story *s, int32_t n)
{
    zero_ids_of_new_chars(st, s->count, n);
    s->count += n;
    s->spans[s->span_count - 1].end = s->count;
}

bool append_copied_chars(story_storage &st, story *s, const unsigned char *bytes, int32_t n)
{
    if (!room_for_chars(st, *s, n) || !keep_bytes(st, s, bytes, n))
        return false;
    finish_append(st, s, n);
    return true;
}

bool append_image_chars(story_storage &st, story *s, int64_t offset, int32_t n)
{
    const text_span *last = s->span_count > 0 ? &s->spans[s->span_count - 1] : nullptr;
    bool continues = last != nullptr && (last->from & kept_bytes) == 0 &&
                     int64_t{last->from} + last_span_length(*s) == offset;
    if (!continues && n < shortest_reference)
        return append_copied_chars(st, s, image_span(st.image, offset, n), n);
    if (!room_for_chars(st, *s, n) || (!continues && !push_span(st, s, static_cast<uint32_t>(offset))))
        return false;
    finish_append(st, s, n);
    return true;
}

const unsigned char *span_bytes(const story_storage &st, const story &s, int32_t k, int32_t &length)
{
    const text_span &span = s.spans[k];
    length = span.end - (k > 0 ? s.spans[k - 1].end : 0);
    if ((span.from & kept_bytes) != 0)
        return s.kept + (span.from & ~kept_bytes);
    const unsigned char *bytes = image_span(st.image, span.from, length);
    if (bytes == nullptr)
        length = 0;
    return bytes;
}

void give_back_spare_text_room(story_storage &st, const story &s)
{
    give_back_room(st.arena, s.spans, st.room.spans * span_bytes_each, s.span_count * span_bytes_each);
    give_back_room(st.arena, s.kept, st.room.kept, st.room.kept_count);
}
