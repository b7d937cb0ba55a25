// SPDX-License-Identifier: MIT
// The page writer: a fixed frame around every story, each text byte turned
// from Mac OS Roman into escaped UTF-8, the page handed to the caller's
// sink in blocks.
#include "page/html.h"

#include <algorithm>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "page/mac_roman.h"
#include "stories/story_table.h"

// What one text byte becomes on the page: up to five bytes (a carriage
// return gives "\n<p>\n"). The bytes come first, so that the writer can
// copy all eight bytes of a form in one move and keep length of them.
struct byte_output {
    char bytes[7];
    uint8_t length;
};
static_assert(sizeof(byte_output) == 8);

static constexpr byte_output literal(const char *text)
{
    byte_output out{};
    while (text[out.length] != '\0') {
        out.bytes[out.length] = text[out.length];
        out.length++;
    }
    return out;
}

// A byte that the page takes as its UTF-8 form.
static constexpr byte_output utf8(uint8_t b)
{
    mac_roman_utf8 form = utf8_of_mac_roman(b);
    byte_output out{};
    for (uint8_t i = 0; i < form.length; i++)
        out.bytes[i] = static_cast<char>(form.bytes[i]);
    out.length = form.length;
    return out;
}

// The conversion rules, applied in their order: 0x1F vanishes, controls and
// the space become a space, a carriage return a line break and paragraph
// mark, the angle brackets their entities, the upper half its code point.
static constexpr byte_output convert(uint8_t b)
{
    if (b == 0x1F)
        return byte_output{};
    if (b == 0x0D)
        return literal("\n<p>\n");
    if (b <= 0x20)
        return literal(" ");
    if (b == '<')
        return literal("&lt;");
    if (b == '>')
        return literal("&gt;");
    return utf8(b);
}

struct output_table {
    byte_output form[256];
};

static constexpr output_table build_output_table()
{
    output_table t{};
    for (int b = 0; b < 256; b++)
        t.form[b] = convert(static_cast<uint8_t>(b));
    return t;
}

static constexpr output_table emitted = build_output_table();

// One writing of a page: the run's page block, the stories it is written
// from, where it goes, and how it ended.
struct page_writing {
    page_block &block;
    const story_storage &storage;
    page_sink sink;
    void *user;
    const volatile sig_atomic_t *pages_lost;
    page_outcome outcome;
};

// An image that lost pages gave zeros for them: the page ends before they
// are handed over. Nothing more is offered to a sink that refused.
static void hand_over_block(page_writing &w)
{
    page_block &block = w.block;
    if (w.outcome == page_written && w.pages_lost != nullptr && *w.pages_lost != 0)
        w.outcome = page_lost;
    if (w.outcome == page_written && block.used > 0 && w.sink(w.user, block.bytes, block.used) != 0)
        w.outcome = page_refused;
    block.used = 0;
}

// The frame's pieces and the separator, all far shorter than a block.
static void add_text(page_writing &w, const char *text)
{
    page_block &block = w.block;
    size_t n = std::strlen(text);
    if (n > page_block_bytes - block.used)
        hand_over_block(w);
    std::memcpy(block.bytes + block.used, text, n);
    block.used += n;
}

#if !defined(__SSE2__)
// Of eight bytes read as a little-endian word, those that the page does
// not take as they are (below the space, above the tilde, or an angle
// bracket) have their top bit set in the result. A borrow or a carry
// between bytes only ever starts at such a byte, so the lowest bit set is
// exactly the first of them, and the result is 0 exactly when there is none.
static uint64_t converted_bytes(uint64_t x)
{
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t high = ones * 0x80;
    uint64_t below_space = (x - ones * 0x20) & ~x;
    uint64_t above_tilde = (x + ones) | x;
    uint64_t lt = x ^ (ones * '<');
    uint64_t gt = x ^ (ones * '>');
    uint64_t bracket = ((lt - ones) & ~lt) | ((gt - ones) & ~gt);
    return (below_space | above_tilde | bracket) & high;
}

static uint64_t load_little_endian(const unsigned char *p)
{
    uint64_t word = 0;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        word = __builtin_bswap64(word);
    return word;
}

// Bit k set for each byte k of the eight at p that converted_bytes marks:
// the top bits gathered in order by one multiplication, whose partial
// products never meet.
static uint32_t converted_mask8(const unsigned char *p)
{
    uint64_t high = converted_bytes(load_little_endian(p)) >> 7;
    return static_cast<uint32_t>((high * 0x0102040810204080u) >> 56);
}

#endif

// Bit k set for each byte k of the sixteen at p that the page may not take
// as it is. With SSE2, a signed compare with the space marks the controls
// and the upper half at once; 0x7F, which converts to itself, is the one
// byte it leaves unmarked that converted_bytes marks.
static uint32_t converted_mask16(const unsigned char *p)
{
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i below_space = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    __m128i lt = _mm_cmpeq_epi8(v, _mm_set1_epi8('<'));
    __m128i gt = _mm_cmpeq_epi8(v, _mm_set1_epi8('>'));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(lt, gt))));
#else
    return converted_mask8(p) | converted_mask8(p + 8) << 8;
#endif
}

// One byte's form at used; the room after it.
static size_t add_form(page_block &block, size_t used, unsigned char b)
{
    const byte_output &form = emitted.form[b];
    std::memcpy(block.bytes + used, &form, sizeof form);
    return used + form.length;
}

// The marks of 64 bytes, bit k for byte k.
static uint64_t converted_mask64(const unsigned char *p)
{
    return uint64_t{converted_mask16(p)} | uint64_t{converted_mask16(p + 16)} << 16 |
           uint64_t{converted_mask16(p + 32)} << 32 | uint64_t{converted_mask16(p + 48)} << 48;
}

// A chunk of 64 bytes is copied out of the span once, with room after it
// for the copies of its stretches of plain bytes, which read 32 at a step.
// Its marks and its page are made from that one copy: a mapped file that
// another process rewrites while the page is written may change a byte
// between two readings of it, and a byte taken as plain but copied after
// it became an upper-half one would put a byte on the page that is not
// UTF-8.
constexpr size_t chunk_bytes = 64;
constexpr size_t chunk_reach = 32;
struct page_chunk {
    unsigned char bytes[chunk_bytes + chunk_reach];
};

// The n bytes at from as they are, 32 a step: up to 31 bytes more are
// read and written past the n, and what comes next overwrites those.
static size_t add_plain(page_block &block, size_t used, const unsigned char *from, size_t n)
{
    std::memcpy(block.bytes + used, from, 32);
    for (size_t k = 32; k < n; k += 32)
        std::memcpy(block.bytes + used + k, from + k, 32);
    return used + n;
}

// The first n bytes of a chunk, whose marked bytes among them are mask:
// each stretch of plain bytes copied whole, each marked byte through the
// table. All the marks are known before the first is taken, so where the
// next stretch starts never waits on a load, as it does when each step
// reads the bytes where the last one stopped.
static size_t add_chunk(page_block &block, size_t used, const page_chunk &chunk, uint64_t mask, size_t n)
{
    size_t from = 0;
    while (mask != 0) {
        auto at = static_cast<size_t>(std::countr_zero(mask));
        if (at != from)
            used = add_plain(block, used, chunk.bytes + from, at - from);
        used = add_form(block, used, chunk.bytes[at]);
        from = at + 1;
        mask &= mask - 1;
    }
    return add_plain(block, used, chunk.bytes + from, n - from);
}

// Up to 64 bytes of a span, copied into a chunk whose every byte is then
// set, and converted from there.
static size_t add_span_chunk(page_block &block, size_t used, const unsigned char *bytes, size_t n)
{
    page_chunk chunk;
    if (n == chunk_bytes) {
        std::memcpy(chunk.bytes, bytes, chunk_bytes);
        std::memset(chunk.bytes + chunk_bytes, 0, chunk_reach);
    } else {
        std::memcpy(chunk.bytes, bytes, n);
        std::memset(chunk.bytes + n, 0, sizeof chunk.bytes - n);
    }
    uint64_t mask = converted_mask64(chunk.bytes);
    if (n < chunk_bytes)
        mask &= (uint64_t{1} << n) - 1;
    return add_chunk(block, used, chunk, mask, n);
}

// Converts the n bytes of a story's span, 64 at a time; the last few, or a
// span of a few, through the table one at a time, which costs less than a
// chunk of them.
constexpr size_t few_bytes = 16;
static void add_bytes(page_writing &w, const unsigned char *bytes, int32_t n)
{
    page_block &block = w.block;
    size_t used = block.used;
    size_t count = static_cast<size_t>(n);
    for (size_t i = 0; i < count;) {
        size_t take = std::min(chunk_bytes, count - i);
        if (take >= few_bytes) {
            used = add_span_chunk(block, used, bytes + i, take);
            i += take;
        } else {
            used = add_form(block, used, bytes[i++]);
        }
        if (used >= page_block_bytes) {
            block.used = used;
            hand_over_block(w);
            used = 0;
        }
    }
    block.used = used;
}

static void add_story(page_writing &w, int32_t index)
{
    const story &s = w.storage.table.rows[index];
    for (int32_t k = 0; k < s.span_count && w.outcome == page_written; k++) {
        int32_t length = 0;
        const unsigned char *bytes = span_bytes(w.storage, s, k, length);
        add_bytes(w, bytes, length);
    }
    add_text(w, "\n<hr>\n");
}

// The page's end: the last block, then the sink's call of length 0.
static page_outcome finish_page(page_writing &w)
{
    hand_over_block(w);
    if (w.outcome == page_written && w.sink(w.user, nullptr, 0) != 0)
        w.outcome = page_refused;
    return w.outcome;
}

page_outcome write_html(page_block &block, const story_storage &storage, const volatile sig_atomic_t *pages_lost,
                        page_sink sink, void *user)
{
    block.used = 0;
    page_writing w{block, storage, sink, user, pages_lost, page_written};
    add_text(w, "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n");
    add_text(w, "<html>\n<head>\n");
    add_text(w, "<title>The Varnek</title>\n");
    add_text(w, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n");
    add_text(w, "</head>\n<body>\n");
    for (int32_t i = 0; i < storage.table.count && w.outcome == page_written; i++)
        add_story(w, i);
    add_text(w, "</body>\n</html>\n");
    return finish_page(w);
}
