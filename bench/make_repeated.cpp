// SPDX-License-Identifier: MIT
// Writes the 4 MiB document (version 4, or 3 with -v3) whose story headers name the same 64
// text blocks over and over: eight headers fill the document, each a
// one-block segment and a multi-block one, of about 60,000 text entries of
// 256 characters, so that a small file holds some 124 million characters.
// In version 3 the entries take 6 bytes, so the same headers hold a third
// more of them.
//   make_repeated [-v3] OUTPUT
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "doc_builder.h"

namespace {

constexpr int32_t doc_blocks = 16384;
constexpr int32_t first_text = 3;
constexpr int32_t text_blocks = 64;
constexpr int32_t stories = 8;
constexpr int32_t chars_per_char_run = 4096;
constexpr int32_t chars_per_para_run = 16384;

// Mac OS Roman prose with paragraph ends and accented letters, 256 bytes a block.
void write_text_blocks(test_doc &doc)
{
    const char *words[] = {"the",  "harbour", "caf\x8e", "and",   "boats", "at",   "tide", "of",    "morning",
                           "quay", "Zo\x91",  "salt",    "water", "wind",  "nets", "a",    "light", "\xd2old\xd3"};
    std::string text;
    uint32_t x = 7;
    while (text.size() < size_t{text_blocks} * 256) {
        x = x * 1103515245u + 12345u;
        text += words[(x >> 16) % 18];
        text += (x >> 8) % 23 == 0 ? "\r" : " ";
    }
    for (int32_t b = 0; b < text_blocks; b++)
        put_bytes(doc, first_text + b, 0, text.substr(size_t(b) * 256, 256));
}

// The most text entries whose header, with a character run per 16 entries
// and a paragraph run per 64, fits in data_bytes, entries taking e bytes.
int32_t entries_that_fit(int64_t data_bytes, int64_t e)
{
    int32_t entries = 0;
    for (;;) {
        int64_t next = entries + 1;
        int64_t runs = (next * 256 + chars_per_char_run - 1) / chars_per_char_run +
                       (next * 256 + chars_per_para_run - 1) / chars_per_para_run;
        if (16 + e * (entries + 1) + e * runs > data_bytes)
            return entries;
        entries++;
    }
}

std::vector<std::pair<int32_t, int32_t>> runs_of(int32_t length, int32_t step, int32_t ids)
{
    std::vector<std::pair<int32_t, int32_t>> runs;
    for (int32_t at = 0; at < length; at += step)
        runs.push_back({(at / step) % ids, std::min(step, length - at)});
    return runs;
}

}  // namespace

int main(int argc, char **argv)
{
    int version = argc == 3 && std::string(argv[1]) == "-v3" ? 3 : 4;
    if (argc != 2 && version != 3) {
        std::fputs("usage: make_repeated [-v3] OUTPUT\n", stderr);
        return 2;
    }
    test_doc doc = doc_of_blocks(doc_blocks);
    write_text_blocks(doc);
    const int32_t per_story = (doc_blocks - first_text - text_blocks) / stories;
    for (int32_t s = 0; s < stories; s++) {
        int32_t candidate = first_text + text_blocks + s * per_story;
        segment rest = multi_at(candidate + 1, per_story - 1);
        int32_t entries = entries_that_fit(segment_data(single_at(candidate)) + segment_data(rest),
                                           version == 3 ? 6 : 8);
        header_spec h;
        h.text_length = entries * 256;
        for (int32_t i = 0; i < entries; i++)
            h.text_blocks.push_back({first_text + 1 + (i * 7 + s) % text_blocks, 256});
        h.char_runs = runs_of(h.text_length, chars_per_char_run, 12);
        h.para_runs = runs_of(h.text_length, chars_per_para_run, 5);
        write_stream(doc, {single_at(candidate), rest}, encode_header(version, h));
    }
    write_doc(argv[argc - 1], doc);
    return 0;
}
