// SPDX-License-Identifier: MIT
// Writes the folder tree of documents that the batch-conversion tests convert
// with GNU parallel, and the lists that converting it with -v4 must give.
//   make_archive FOLDER      (writes FOLDER/archive/... and FOLDER/expected/...)
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "doc_builder.h"

namespace {

// What a document of the tree is, and so what its conversion with -v4 gives.
enum class kind {
    good_v4,     // a page with its stories
    good_v3,     // converts with -v3; with -v4 a page with no story
    no_story,    // pictures only: a page with no story in either version
    cut_to_300,  // bad length, status 1
    cut_short,   // a hundred bytes short of its blocks: bad length, status 1
    emptied,     // no bytes at all: the malloc report, status 1
    cut_chain,   // its main chain now leads past its end: bad xpress file, status 1
    cut_story,   // its last story lost a text block: the page holds the others
};

struct planned_doc {
    std::string path;  // relative to FOLDER, as find prints it
    kind what;
    uint32_t seed = 0;  // of its text and pictures
};

struct layout {
    test_doc doc;
    int32_t next_block = 0;
    uint32_t random = 0;
};

uint32_t next_random(layout &l)
{
    l.random ^= l.random << 13;
    l.random ^= l.random >> 17;
    l.random ^= l.random << 5;
    return l.random;
}

int32_t take_block(layout &l)
{
    int32_t k = l.next_block++;
    l.doc.bytes.resize(static_cast<size_t>(l.next_block) * 256, 0);
    return k;
}

// Opaque bytes such as a picture would hold.
void fill_noise(layout &l, int32_t block)
{
    for (int i = 0; i < 256; i++)
        l.doc.bytes[static_cast<size_t>(block) * 256 + static_cast<size_t>(i)] = static_cast<unsigned char>(
            next_random(l) >> 24);
}

const char *const words[] = {
    "harbour", "tide",  "quay",    "ferry", "gulls",  "morning", "lantern", "rope",   "salt",  "boat",
    "market",  "fish",  "weather", "north", "wind",   "chart",   "pier",    "anchor", "sail",  "coffee",
    "bell",    "stone", "evening", "light", "island", "storm",   "net",     "keeper", "shore", "season",
};

// Prose of about length bytes: sentences of words, paragraphs ended by a carriage return.
byte_vector prose(layout &l, size_t length)
{
    std::string text;
    size_t sentence = 0;
    while (text.size() < length) {
        std::string word = words[next_random(l) % (sizeof words / sizeof words[0])];
        if (sentence == 0)
            word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        sentence++;
        if (sentence > 4 && next_random(l) % 4 == 0) {
            text += next_random(l) % 3 == 0 ? ".\r" : ". ";
            sentence = 0;
        } else {
            text += ' ';
        }
    }
    text.resize(length);
    return byte_vector(text.begin(), text.end());
}

// A story: its header block, then its text in blocks of up to 256 bytes.
void add_story(layout &l, int version, size_t length)
{
    int32_t header_block = take_block(l);
    byte_vector text = prose(l, length);
    header_spec h;
    for (size_t at = 0; at < text.size(); at += 256) {
        size_t n = std::min<size_t>(256, text.size() - at);
        int32_t k = take_block(l);
        put_bytes(l.doc, k, 0,
                  byte_vector(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n)));
        h.text_blocks.push_back({k + 1, static_cast<int32_t>(n)});
    }
    h.text_length = static_cast<int32_t>(text.size());
    int32_t first_run = h.text_length / 3 + 1;
    h.char_runs = {{1, first_run}, {2, h.text_length - first_run}};
    h.para_runs = {{3, h.text_length}};
    put_bytes(l.doc, header_block, 0, encode_header(version, h));
}

// Two header blocks, a main chain of two one-block segments (block 2 and a
// later one), pictures, and stories. With chain_last the chain's second
// segment is the last block, so that cutting a block off breaks the chain.
test_doc make_doc(int version, uint32_t seed, int stories, bool chain_last)
{
    layout l;
    l.random = seed * 2654435761u + 1;
    fill_noise(l, take_block(l));
    fill_noise(l, take_block(l));
    int32_t chain_start = take_block(l);
    int32_t chain_end = -1;
    for (int s = 0; s < stories; s++) {
        if (next_random(l) % 2 == 0)
            fill_noise(l, take_block(l));
        add_story(l, version, 60 + next_random(l) % 640);
        if (s == 0 && !chain_last)
            chain_end = take_block(l);
    }
    fill_noise(l, take_block(l));
    if (chain_end < 0)
        chain_end = take_block(l);
    set_link(l.doc, chain_start, chain_end + 1);
    return l.doc;
}

int stories_of_good_doc(uint32_t seed)
{
    return 1 + static_cast<int>(seed % 3);
}

test_doc doc_for(const planned_doc &p)
{
    uint32_t seed = p.seed;
    int stories = stories_of_good_doc(seed);
    switch (p.what) {
    case kind::good_v4:
        return make_doc(4, seed, stories, seed % 2 == 0);
    case kind::good_v3:
        return make_doc(3, seed, stories, seed % 2 == 0);
    case kind::no_story:
        return make_doc(4, seed, 0, false);
    case kind::cut_to_300: {
        test_doc d = make_doc(4, seed, 2, false);
        d.bytes.resize(300);
        return d;
    }
    case kind::cut_short: {
        test_doc d = make_doc(4, seed, 2, false);
        d.bytes.resize(d.bytes.size() - 100);
        return d;
    }
    case kind::emptied:
        return test_doc{};
    case kind::cut_chain: {
        test_doc d = make_doc(4, seed, 2, true);
        d.bytes.resize(d.bytes.size() - 256);
        return d;
    }
    case kind::cut_story: {
        // The last two blocks are a picture and the last story's last text block.
        test_doc d = make_doc(4, seed, 3, false);
        d.bytes.resize(d.bytes.size() - 2 * 256);
        return d;
    }
    }
    return test_doc{};
}

std::string two_digits(int n)
{
    char s[8];
    std::snprintf(s, sizeof s, "%02d", n);
    return s;
}

// 312 documents: ten version 3 ones from 1998, six issues of ten pages for
// each year from 2019 to 2023, and two with a quote or accents in the name.
// 2023, which the run over SSH takes, has a failure and both odd names.
std::vector<planned_doc> plan()
{
    std::vector<planned_doc> docs;
    for (int page = 1; page <= 10; page++)
        docs.push_back({"archive/1998/issue 01/page " + two_digits(page) + ".xpb", kind::good_v3});
    for (int year = 2019; year <= 2023; year++)
        for (int issue = 1; issue <= 6; issue++)
            for (int page = 1; page <= 10; page++)
                docs.push_back({"archive/" + std::to_string(year) + "/issue " + two_digits(issue) + "/page " +
                                    two_digits(page) + ".xpb",
                                kind::good_v4});
    docs.push_back({"archive/2023/issue 03/harbour master's notes.xpb", kind::good_v4});
    docs.push_back({"archive/2023/hors-s\xc3\xa9rie \xc3\xa9t\xc3\xa9/caf\xc3\xa9 menu.xpb", kind::good_v4});
    const std::pair<const char *, kind> special[] = {
        {"archive/2019/issue 03/page 05.xpb", kind::cut_to_300}, {"archive/2020/issue 02/page 08.xpb", kind::emptied},
        {"archive/2020/issue 06/page 01.xpb", kind::no_story},   {"archive/2021/issue 02/page 07.xpb", kind::good_v3},
        {"archive/2021/issue 05/page 02.xpb", kind::cut_chain},  {"archive/2022/issue 01/page 10.xpb", kind::cut_story},
        {"archive/2023/issue 04/page 06.xpb", kind::cut_short},
    };
    for (const auto &[path, what] : special)
        for (auto &d : docs)
            if (d.path == path)
                d.what = what;
    std::sort(docs.begin(), docs.end(), [](const planned_doc &a, const planned_doc &b) { return a.path < b.path; });
    for (size_t i = 0; i < docs.size(); i++)
        docs[i].seed = static_cast<uint32_t>(i + 1);
    return docs;
}

// The stories on the page of a document converted with its own version.
int stories_on_page(const planned_doc &d)
{
    if (d.what == kind::no_story)
        return 0;
    return d.what == kind::cut_story ? 2 : stories_of_good_doc(d.seed);
}

// The converter's messages for a document that fails, empty for one that converts.
std::string messages_of(kind what)
{
    switch (what) {
    case kind::cut_to_300:
    case kind::cut_short:
        return "bad length, not multiple of 256\nmfill: Success\n";
    case kind::emptied:
        return "malloc(): Success\nmfill: Success\n";
    case kind::cut_chain:
        return "bad xpress file\n";
    default:
        return "";
    }
}

bool make_folders(const std::string &root, const std::string &path)
{
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string folder = root + "/" + path.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    size_t n = std::fwrite(text.data(), 1, text.size(), f);
    return std::fclose(f) == 0 && n == text.size();
}

// messages.txt as parallel --tag --keep-order writes it: each line of a
// document's messages led by its name and a tab, in the order of the list.
std::string tagged(const std::string &path, const std::string &messages)
{
    std::string out;
    for (size_t at = 0; at < messages.size();) {
        size_t end = messages.find('\n', at);
        out += path + "\t" + messages.substr(at, end + 1 - at);
        at = end + 1;
    }
    return out;
}

// The lists of a conversion with -v4, and stories.txt: for every document
// that converts, the number of stories its page holds once converted with
// its own version, a tab and its name.
bool write_expected(const std::string &root, const std::vector<planned_doc> &docs)
{
    std::string failed, messages, storyless, no_story, stories;
    for (const auto &d : docs) {
        std::string m = messages_of(d.what);
        if (!m.empty()) {
            failed += d.path + "\n";
            messages += tagged(d.path, m);
        } else {
            stories += std::to_string(stories_on_page(d)) + "\t" + d.path + "\n";
        }
        if (d.what == kind::good_v3 || d.what == kind::no_story)
            storyless += d.path + "\n";
        if (d.what == kind::no_story)
            no_story += d.path + "\n";
    }
    std::string folder = root + "/expected";
    return (mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST) && write_text(folder + "/failed.txt", failed) &&
           write_text(folder + "/messages.txt", messages) && write_text(folder + "/storyless.txt", storyless) &&
           write_text(folder + "/no-story.txt", no_story) && write_text(folder + "/stories.txt", stories);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make_archive FOLDER\n", stderr);
        return 2;
    }
    std::string root = argv[1];
    std::vector<planned_doc> docs = plan();
    for (const auto &d : docs) {
        if (!make_folders(root, d.path)) {
            std::fprintf(stderr, "make_archive: cannot make the folders of %s\n", d.path.c_str());
            return 1;
        }
        write_doc(root + "/" + d.path, doc_for(d));
    }
    if (!write_expected(root, docs)) {
        std::fputs("make_archive: cannot write the expected lists\n", stderr);
        return 1;
    }
    return 0;
}
