// SPDX-License-Identifier: MIT
// The comparison of reference_compare.h, through xpstories.h alone.
#include "reference_compare.h"

#include <cstdio>

#include "xpstories.h"

namespace {

// A sink that stops the page at its first byte that is not the reference's.
struct page_match {
    // Borrowed from the reference result, which must outlive the sink.
    const std::string *want;
    // Bytes matched so far. It carries over from one piece to the next, so the page may arrive cut
    // at any point.
    size_t at;
    bool differs;
};

int match_piece(void *user, const void *bytes, size_t length)
{
    page_match &m = *static_cast<page_match *>(user);
    const char *p = static_cast<const char *>(bytes);
    for (size_t i = 0; i < length; i++, m.at++) {
        // The size is tested first, so a page longer than the reference's counts as a difference
        // instead of reading past its end.
        if (m.at >= m.want->size() || (*m.want)[m.at] != p[i]) {
            m.differs = true;
            return 1;
        }
    }
    return 0;
}

std::string text_of(int number, const char *what)
{
    char line[96];
    std::snprintf(line, sizeof line, "%s %d", what, number);
    return line;
}

// The stories the conversion holds against the reference's, by block and text.
bool same_stories(xpstories_conversion *c, const reference_result &ref, std::string &why)
{
    size_t count = xpstories_story_count(c);
    if (count != ref.stories.size()) {
        why = text_of(static_cast<int>(count), "story count") + ", the reference finds " +
              std::to_string(ref.stories.size());
        return false;
    }
    std::string text;
    for (size_t i = 0; i < count; i++) {
        const reference_story &s = ref.stories[i];
        if (xpstories_story_block(c, i) != s.candidate) {
            why = text_of(static_cast<int>(i), "the block of story");
            return false;
        }
        size_t length = 0;
        // The buffer has the reference's length, one byte per code. A story of another length is
        // caught by the status or by length below, before the contents are compared.
        text.assign(s.codes.size(), '\0');
        if (xpstories_story_text(c, i, XPSTORIES_TEXT_MAC_ROMAN, text.data(), text.size(), &length) != XPSTORIES_OK ||
            length != s.codes.size() || text != std::string(s.codes.begin(), s.codes.end())) {
            why = text_of(static_cast<int>(i), "the text of story");
            return false;
        }
    }
    return true;
}

}  // namespace

reference_verdict compare_with_reference(const reference_result &ref, const unsigned char *bytes, int64_t size,
                                         int version, std::string &why)
{
    // A reading that ran out of budget returns with no stories and no page, so comparing with it
    // would report differences that mean nothing.
    if (ref.end == reference_too_long)
        return reference_not_compared;
    xpstories_conversion *c = xpstories_create(version);
    if (c == nullptr)
        return reference_not_compared;
    reference_verdict verdict = reference_agrees;
    int status = xpstories_read_bytes(c, bytes, static_cast<size_t>(size));
    // Tested before the chain's verdict, so that a shortage of memory is not taken for a wrong
    // rejection or a wrong acceptance.
    if (status == XPSTORIES_ERROR_MEMORY) {
        verdict = reference_not_compared;
    } else if (ref.end == reference_bad_chain) {
        // Both the status and the exact message must match, so a format error with other wording
        // also counts as a difference.
        if (status != XPSTORIES_ERROR_FORMAT || std::string(xpstories_message(c)) != "bad xpress file\n") {
            why = text_of(status, "the reference finds the main chain bad; the converter's status is");
            verdict = reference_differs;
        }
    } else if (status != XPSTORIES_OK) {
        why = text_of(status, "the converter's status is");
        verdict = reference_differs;
    } else if (!same_stories(c, ref, why)) {
        verdict = reference_differs;
    } else {
        // Reached only once blocks and texts agree, so a difference found here lies in how the
        // page is written from them.
        page_match m{&ref.page, 0, false};
        status = xpstories_write_page(c, match_piece, &m);
        // The position is needed besides the flag: if the reference has 10 bytes and the page ends
        // after 8 matching ones, differs is still false but at is 8.
        if (m.differs || m.at != ref.page.size() || status != XPSTORIES_OK) {
            why = "the page differs from byte " + std::to_string(m.at) + " of " + std::to_string(ref.page.size());
            verdict = reference_differs;
        }
    }
    // No branch above returns early, so the conversion is released whatever the verdict.
    xpstories_free(c);
    return verdict;
}

// The reference is read in full first, and its result, which holds the expected page, stays alive
// here throughout the comparison.
reference_verdict check_against_reference(const unsigned char *bytes, int64_t size, int version, std::string &why)
{
    reference_result ref = reference_read(bytes, size, version, reference_default_budget);
    return compare_with_reference(ref, bytes, size, version, why);
}
