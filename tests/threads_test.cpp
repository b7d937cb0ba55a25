// SPDX-License-Identifier: MIT
// Conversions in 8 threads at once through the public interface: the
// examples, a realistic document of a few MiB and documents of the hostile
// families, each page, status and message compared with what the program
// writes for the same file. CI runs it under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "doc_builder.h"
#include "hostile_docs.h"
#include "run_binary.h"
#include "xpstories.h"

namespace {

struct expected_run {
    std::string name;
    std::string path;
    std::string bytes;
    int version;
    std::string page;      // the program's standard output
    std::string messages;  // and its standard error
    int status;            // and its exit status
};

expected_run expect_program(const std::string &name, const std::string &path, int version)
{
    run_result r = run_xpstories({version == 3 ? "-v3" : "-v4", path});
    return expected_run{name, path, read_file(path), version, r.out, r.err, r.status};
}

int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

// The documents, and for each what the program does with it.
std::vector<expected_run> documents_and_pages()
{
    std::vector<expected_run> runs;
    for (int version : {3, 4}) {
        std::string example = std::string(XPSTORIES_EXAMPLES) + "/harbour.v" + std::to_string(version) + ".xpb";
        runs.push_back(expect_program("harbour", example, version));
        std::string realistic = temp_path("realistic.xpb");
        std::string command = std::string(XPSTORIES_MAKE_REALISTIC) + " " + std::to_string(version) + " 4 " + realistic;
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("make_realistic failed");
        runs.push_back(expect_program("realistic", realistic, version));
        for (const hostile_family &family : hostile_families()) {
            std::string path = temp_path(std::string(family.name) + ".xpb");
            write_doc(path, family.make(version, 1024).doc);
            runs.push_back(expect_program(family.name, path, version));
        }
    }
    return runs;
}

// What one conversion gives, by path (odd rounds) or from the bytes.
struct outcome {
    std::string page;
    std::string messages;
    int status;
};

outcome convert_once(xpstories_conversion *c, const expected_run &run, int round)
{
    outcome o;
    int status = round % 2 == 1 ? xpstories_convert_path(c, run.path.c_str(), append_piece, &o.page)
                                : xpstories_convert_bytes(c, run.bytes.data(), run.bytes.size(), append_piece, &o.page);
    o.messages = xpstories_message(c);
    o.status = status == XPSTORIES_OK ? 0 : 1;
    if (status != XPSTORIES_OK)
        o.page.clear();  // the program leaves no page when it fails before writing
    return o;
}

TEST(Threads, EightConversionsAtOnceGiveTheProgramsPages)
{
    hostile_list_limit = 1 << 16;
    const std::vector<expected_run> runs = documents_and_pages();
    ASSERT_GT(runs.size(), 10u);
    constexpr int thread_count = 8;
    constexpr int rounds = 2;
    std::atomic<int> compared{0};
    std::vector<std::string> failures(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; t++) {
        threads.emplace_back([&, t] {
            // One conversion for each version, reused across documents.
            xpstories_conversion *by_version[2] = {xpstories_create(3), xpstories_create(4)};
            for (int round = 0; round < rounds; round++) {
                for (size_t i = 0; i < runs.size(); i++) {
                    // Each thread starts at another document.
                    const expected_run &run = runs[(i + static_cast<size_t>(t) * 5) % runs.size()];
                    outcome o = convert_once(by_version[run.version - 3], run, round + t);
                    if (o.page != run.page || o.messages != run.messages || o.status != run.status)
                        failures[static_cast<size_t>(t)] += run.name + " v" + std::to_string(run.version) + "; ";
                    compared++;
                }
            }
            xpstories_free(by_version[0]);
            xpstories_free(by_version[1]);
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int t = 0; t < thread_count; t++)
        EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
    EXPECT_EQ(compared.load(), thread_count * rounds * static_cast<int>(runs.size()));
}

// Stories read in several threads and walked while other threads convert:
// the text of each read is its own.
TEST(Threads, StoriesStayWithTheirConversion)
{
    std::string v3 = std::string(XPSTORIES_EXAMPLES) + "/harbour.v3.xpb";
    std::string v4 = std::string(XPSTORIES_EXAMPLES) + "/harbour.v4.xpb";
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            xpstories_conversion *c = xpstories_create(t % 2 == 0 ? 3 : 4);
            for (int round = 0; round < 50; round++) {
                if (xpstories_read_path(c, t % 2 == 0 ? v3.c_str() : v4.c_str()) != XPSTORIES_OK ||
                    xpstories_story_count(c) != 3) {
                    wrong++;
                    continue;
                }
                size_t length = 0;
                char first[19];
                if (xpstories_story_text(c, 0, XPSTORIES_TEXT_MAC_ROMAN, first, sizeof first, &length) !=
                        XPSTORIES_OK ||
                    length != 592)
                    wrong++;
                std::string page;
                if (xpstories_write_page(c, append_piece, &page) != XPSTORIES_OK ||
                    page != read_file(std::string(XPSTORIES_EXAMPLES) + "/harbour.html"))
                    wrong++;
            }
            xpstories_free(c);
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
