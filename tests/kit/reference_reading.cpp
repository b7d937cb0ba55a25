// SPDX-License-Identifier: MIT
// The slow reading of reference_reading.h: each stage as the format defines
// it, with no shortcut, no piece read at once and nothing shared with the
// converter's sources.
#include "reference_reading.h"

#include <utility>

// Apple's mapping of Mac OS Roman to Unicode, the version with the euro
// sign at 0xDB and the Apple logo (a private-use code point) at 0xF0.
extern const uint32_t reference_mac_roman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80 Ä Å Ç É Ñ Ö Ü á
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88 à â ä ã å ç é è
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90 ê ë í ì î ï ñ ó
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98 ò ô ö õ ú ù û ü
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0 † ° ¢ £ § • ¶ ß
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8 ® © ™ ´ ¨ ≠ Æ Ø
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0 ∞ ± ≤ ≥ ¥ µ ∂ ∑
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8 ∏ π ∫ ª º Ω æ ø
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0 ¿ ¡ ¬ √ ƒ ≈ ∆ «
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8 » … nbsp À Ã Õ Œ œ
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0 – — “ ” ‘ ’ ÷ ◊
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8 ÿ Ÿ ⁄ € ‹ › ﬁ ﬂ
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0 ‡ · ‚ „ ‰ Â Ê Á
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8 Ë È Í Î Ï Ì Ó Ô
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0 logo Ò Ú Û Ù ı ˆ ˜
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8 ¯ ˘ ˙ ˚ ¸ ˝ ˛ ˇ
};

namespace {

constexpr int64_t block_bytes = 256;

// Everything one reading holds.
struct reading {
    const unsigned char *bytes;
    int64_t size;
    int64_t blocks;
    int version;
    std::vector<unsigned char> map;
    int claim_on_entry;
    int64_t budget_left;
    std::vector<reference_story> stories;
};

// Spends one unit of the budget; false once it is used up.
bool spend(reading &r)
{
    if (r.budget_left <= 0)
        return false;
    r.budget_left--;
    return true;
}

// The byte at position, or false when it lies outside the image.
bool byte_at(const reading &r, int64_t position, unsigned char &b)
{
    if (position < 0 || position >= r.size)
        return false;
    b = r.bytes[position];
    return true;
}

// A big-endian number of width bytes at position, widened with its sign.
bool number_at(const reading &r, int64_t position, int width, int64_t &value)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        unsigned char b = 0;
        if (!byte_at(r, position + i, b))
            return false;
        v = v << 8 | b;
    }
    int64_t top = int64_t{1} << (8 * width - 1);
    value = static_cast<int64_t>(v) >= top ? static_cast<int64_t>(v) - 2 * top : static_cast<int64_t>(v);
    return true;
}

bool claimed(const reading &r, int64_t block)
{
    return r.map[static_cast<size_t>(block)] == 1;
}

void claim(reading &r, int64_t block)
{
    r.map[static_cast<size_t>(block)] = 1;
}

// The block a link names: |n| - 1, without overflow for the most negative n.
int64_t link_block(int64_t n)
{
    return n > 0 ? n - 1 : -n - 1;
}

// The main chain from block 2. A segment met a second time (the same first
// block, the same kind) would repeat for ever: the chain is bad, as is a
// multi-block segment whose length is not positive.
bool walk_main_chain(reading &r)
{
    for (int64_t k = 0; k < 2 && k < r.blocks; k++)
        claim(r, k);
    std::vector<unsigned char> seen(static_cast<size_t>(2 * r.blocks + 2), 0);
    int64_t s = 2;
    int64_t length = 1;
    int kind = 0;
    for (;;) {
        if (s >= r.blocks || s + length > r.blocks)
            return false;
        size_t key = static_cast<size_t>(2 * s + kind);
        if (seen[key] != 0)
            return false;
        seen[key] = 1;
        for (int64_t k = s; k < s + length; k++)
            claim(r, k);
        int64_t n = 0;
        if (!number_at(r, s * block_bytes + length * block_bytes - 4, 4, n))
            return false;
        if (n == 0)
            return true;
        s = link_block(n);
        length = 1;
        kind = n < 0 ? 1 : 0;
        if (n < 0) {
            if (s >= r.blocks || !number_at(r, s * block_bytes, 2, length) || length <= 0)
                return false;
        }
    }
}

struct cursor {
    int64_t position;
    int64_t data_left;
};

// One step of the stream: a data byte consumed, or the link followed.
bool step(reading &r, cursor &c)
{
    if (!spend(r) || c.position >= r.size)
        return false;
    if (c.data_left > 0) {
        c.data_left--;
        c.position++;
        return true;
    }
    int64_t n = 0;
    if (!number_at(r, c.position, 4, n) || n == 0)
        return false;
    int64_t b = link_block(n);
    if (b >= r.blocks || claimed(r, b))
        return false;
    if (n > 0) {
        c.position = b * block_bytes;
        c.data_left = 252;
    } else {
        int64_t length = 0;
        if (!number_at(r, b * block_bytes, 2, length) || length <= 0)
            return false;
        c.position = b * block_bytes + 2;
        c.data_left = length * block_bytes - 6;
    }
    if (r.claim_on_entry == 1)
        claim(r, b);
    return true;
}

// The next width bytes of the stream as a signed big-endian number.
bool read_number(reading &r, cursor &c, int width, int64_t &value)
{
    uint64_t v = 0;
    for (int i = 0; i < width; i++) {
        if (c.data_left == 0 && !step(r, c))
            return false;
        unsigned char b = 0;
        if (!byte_at(r, c.position, b))
            return false;
        v = v << 8 | b;
        if (!step(r, c))
            return false;
    }
    int64_t top = int64_t{1} << (8 * width - 1);
    value = static_cast<int64_t>(v) >= top ? static_cast<int64_t>(v) - 2 * top : static_cast<int64_t>(v);
    return true;
}

int short_width(const reading &r)
{
    return r.version == 3 ? 2 : 4;
}
int64_t entry_size(const reading &r)
{
    return r.version == 3 ? 6 : 8;
}

// The text block list: each entry's block tested before its count is read,
// and its bytes kept one by one in the recording pass.
bool read_text_list(reading &r, cursor &c, int64_t text_length, reference_story *story)
{
    int64_t list_size = 0;
    if (!read_number(r, c, 4, list_size) || list_size <= 0 || list_size % entry_size(r) != 0)
        return false;
    int64_t owed = text_length;
    for (int64_t e = 0; e < list_size / entry_size(r); e++) {
        int64_t v = 0;
        if (!read_number(r, c, 4, v) || v < 1 || v > r.blocks || claimed(r, v - 1))
            return false;
        int64_t count = 0;
        if (!read_number(r, c, short_width(r), count) || count <= 0 || count > 256 || count > owed)
            return false;
        owed -= count;
        if (story == nullptr)
            continue;
        for (int64_t i = 0; i < count; i++) {
            unsigned char b = 0;
            if (!spend(r) || !byte_at(r, (v - 1) * block_bytes + i, b))
                return false;
            story->codes.push_back(b);
            story->char_ids.push_back(0);
            story->para_ids.push_back(0);
        }
    }
    return owed == 0;
}

// A run list of whole runs (leftover bytes are not skipped), each id
// written to the characters it covers in the recording pass.
bool read_run_list(reading &r, cursor &c, int64_t text_length, std::vector<int32_t> *ids)
{
    int64_t list_size = 0;
    if (!read_number(r, c, 4, list_size) || list_size < 0)
        return false;
    int64_t owed = text_length;
    int64_t index = 0;
    for (int64_t e = 0; e < list_size / entry_size(r); e++) {
        int64_t id = 0;
        int64_t count = 0;
        if (!read_number(r, c, short_width(r), id) || !read_number(r, c, 4, count) || count < 0)
            return false;
        owed -= count;
        if (owed < 0)
            return false;
        if (ids == nullptr)
            continue;
        for (int64_t i = index; i < index + count; i++) {
            if (!spend(r))
                return false;
            (*ids)[static_cast<size_t>(i)] = static_cast<int32_t>(id);
        }
        index += count;
    }
    return owed == 0;
}

// One reading of the header at block candidate: the dry run (record 0) or
// the recording pass (record 1).
bool parse_story(reading &r, int64_t candidate, int record)
{
    cursor c{candidate * block_bytes, 252};
    reference_story *story = nullptr;
    if (record == 1) {
        claim(r, candidate);
        r.stories.push_back(reference_story{static_cast<int32_t>(candidate), {}, {}, {}});
        story = &r.stories.back();
    }
    r.claim_on_entry = record;
    int64_t text_length = 0;
    if (!read_number(r, c, 4, text_length) || text_length <= 0)
        return false;
    if (!read_text_list(r, c, text_length, story))
        return false;
    if (!read_run_list(r, c, text_length, story != nullptr ? &story->char_ids : nullptr))
        return false;
    return read_run_list(r, c, text_length, story != nullptr ? &story->para_ids : nullptr);
}

void append_utf8(std::string &out, uint32_t x)
{
    if (x <= 0x7F) {
        out.push_back(static_cast<char>(x));
    } else if (x <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 + (x >> 6)));
        out.push_back(static_cast<char>(0x80 + (x & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 + ((x >> 12) & 0x0F)));
        out.push_back(static_cast<char>(0x80 + ((x >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 + (x & 0x3F)));
    }
}

void append_text(std::string &out, const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        out.push_back(*p);
}

// The page byte by byte: the conversion's rules in their order.
void emit_char(std::string &out, unsigned char b)
{
    if (b == 0x1F)
        return;
    uint32_t x = b;
    if (b <= 0x20)
        x = 0x20;
    if (b == 0x0D)
        x = 0x0A;
    if (x == 0x3C) {
        append_text(out, "&lt;");
        return;
    }
    if (x == 0x3E) {
        append_text(out, "&gt;");
        return;
    }
    if (x >= 0x80)
        x = reference_mac_roman[b - 0x80];
    append_utf8(out, x);
    if (x == 0x0A)
        append_text(out, "<p>\n");
}

}  // namespace

std::string reference_char(unsigned char b)
{
    std::string out;
    emit_char(out, b);
    return out;
}

std::string reference_page(const std::vector<reference_story> &stories)
{
    std::string page;
    append_text(page, "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n");
    append_text(page, "<html>\n<head>\n");
    append_text(page, "<title>The Varnek</title>\n");
    append_text(page, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n");
    append_text(page, "</head>\n<body>\n");
    for (const reference_story &s : stories) {
        for (unsigned char b : s.codes)
            emit_char(page, b);
        append_text(page, "\n<hr>\n");
    }
    append_text(page, "</body>\n</html>\n");
    return page;
}

reference_result reference_read(const unsigned char *bytes, int64_t size, int version, int64_t budget)
{
    reading r{bytes,
              size,
              size / block_bytes,
              version,
              std::vector<unsigned char>(static_cast<size_t>(size / block_bytes), 0),
              0,
              budget,
              {}};
    reference_result out{reference_whole, {}, {}, {}};
    if (!walk_main_chain(r)) {
        out.end = reference_bad_chain;
        return out;
    }
    for (int64_t k = 0; k < r.blocks; k++) {
        if (claimed(r, k))
            continue;
        if (parse_story(r, k, 0))
            parse_story(r, k, 1);
        if (r.budget_left <= 0) {
            out.end = reference_too_long;
            return out;
        }
    }
    int64_t page_bytes = 0;
    for (const reference_story &s : r.stories)
        page_bytes += static_cast<int64_t>(s.codes.size()) * 5 + 6;
    if (page_bytes > r.budget_left) {
        out.end = reference_too_long;
        return out;
    }
    out.page = reference_page(r.stories);
    out.stories = std::move(r.stories);
    out.claims = std::move(r.map);
    return out;
}
