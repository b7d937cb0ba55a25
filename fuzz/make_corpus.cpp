// SPDX-License-Identifier: MIT
// Writes the fuzzer's seed corpus: the example documents and small
// documents of every shape the tests build, each behind its version byte.
//   make_corpus EXAMPLES-FOLDER OUTPUT-FOLDER
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "hostile_docs.h"

namespace {

std::string out_folder;
int written = 0;

void seed(int version, const byte_vector &doc)
{
    test_doc file;
    file.bytes.reserve(doc.size() + 1);
    file.bytes.push_back(version == 4 ? 1 : 0);
    for (unsigned char b : doc)
        file.bytes.push_back(b);
    write_doc(out_folder + "/seed-" + std::to_string(written++), file);
}

test_doc hello(int version, int32_t text_block)
{
    test_doc doc = doc_of_blocks(5);
    put_bytes(doc, 3, 0, encode_header(version, simple_header(text_block, 5)));
    put_bytes(doc, 4, 0, std::string("Hello\r<&>\x1f\xdb"));
    return doc;
}

test_doc long_header(int version, bool multi, bool loop)
{
    header_spec h;
    h.text_length = 80;
    for (int i = 0; i < 80; i++)
        h.text_blocks.push_back({9, 1});
    h.char_runs = {{1, 40}, {2, 40}};
    h.para_runs = {{3, 80}};
    test_doc doc = doc_of_blocks(9);
    put_bytes(doc, 8, 0, std::string("ab"));
    std::vector<segment> chain = {single_at(3), multi ? multi_at(5, 3) : single_at(5)};
    write_stream(doc, chain, encode_header(version, h), loop ? 4 : 0);
    return doc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fputs("usage: make_corpus EXAMPLES-FOLDER OUTPUT-FOLDER\n", stderr);
        return 2;
    }
    out_folder = argv[2];
    std::string examples = argv[1];
    for (int version : {3, 4}) {
        std::string bytes = read_file(examples + "/harbour.v" + std::to_string(version) + ".xpb");
        seed(version, byte_vector(bytes.begin(), bytes.end()));
    }
    for (int version : {3, 4}) {
        seed(version, doc_of_blocks(3).bytes);
        seed(version, hello(version, 5).bytes);
        seed(version, hello(version, 4).bytes);
        for (bool multi : {false, true})
            for (bool loop : {false, true})
                seed(version, long_header(version, multi, loop).bytes);
    }
    // 192 blocks keep the slowest of them (claims between candidates over
    // nested segments, cubic in the size) well inside the fuzzer's time
    // limit. Where lists of the largest size make a document that reading
    // every entry cannot finish, a second seed with lists of 256 KiB is
    // one that the differential target can compare.
    for (const hostile_family &f : hostile_families()) {
        for (int version : {3, 4}) {
            hostile_list_limit = INT32_MAX;
            byte_vector full = f.make(version, 192).doc.bytes;
            seed(version, full);
            hostile_list_limit = 256 * 1024;
            byte_vector short_lists = f.make(version, 192).doc.bytes;
            if (short_lists != full)
                seed(version, short_lists);
        }
    }
    hostile_list_limit = INT32_MAX;
    std::fprintf(stderr, "%d seeds in %s\n", written, out_folder.c_str());
    return 0;
}
