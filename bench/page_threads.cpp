// SPDX-License-Identifier: MIT
// The C side of bench/python_threads.py: the pages of the documents given,
// made one after another in one thread and then in a thread per document,
// through the shared library as the Python module makes them (the page
// into one buffer of twice the document's size, and when it does not fit,
// once more into a buffer of its length) or, with --sink, through a sink
// that only counts; with --stories, every story's text instead, as the
// module's stories() asks for them. Prints one line per round:
// "serial SECONDS parallel SECONDS", the two orders alternating.
//   page_threads [--sink | --stories] VERSION ROUNDS DOCUMENT...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "xpstories.h"

namespace {

enum class way { page, sink, stories };

struct job {
    const char *path;
    int version;
    way how;
    size_t page_bytes;  // 0 when the conversion failed
};

int count_bytes(void *user, const void *, size_t length)
{
    *static_cast<size_t *>(user) += length;
    return 0;
}

// The page into a new buffer of capacity bytes: the buffer, or null when
// the page needs more room (or the call failed), with its length.
unsigned char *page_in(xpstories_conversion *c, size_t capacity, size_t *length)
{
    auto *page = static_cast<unsigned char *>(std::malloc(capacity));
    if (page == nullptr)
        return nullptr;
    if (xpstories_write_page_to_buffer(c, page, capacity, length) != XPSTORIES_OK || *length > capacity) {
        std::free(page);
        return nullptr;
    }
    return page;
}

// Every story's text in UTF-8, each in one call with room for three bytes
// a character, as the module's stories() asks for them; their total length.
bool all_texts(xpstories_conversion *c, size_t *total)
{
    std::vector<unsigned char> room;
    size_t count = xpstories_story_count(c);
    for (size_t i = 0; i < count; i++) {
        size_t capacity = 3 * xpstories_story_length(c, i);
        if (room.size() < capacity)
            room.resize(std::max(capacity, 2 * room.size()));
        size_t length = 0;
        if (xpstories_story_text(c, i, XPSTORIES_TEXT_UTF8, room.data(), capacity, &length) != XPSTORIES_OK ||
            length > capacity)
            return false;
        *total += length;
    }
    *total += 1;  // a document without stories converted too
    return true;
}

// One document's page, in the way the job asks for; its length, or 0.
size_t page_of(const job &j)
{
    xpstories_conversion *c = xpstories_create(j.version);
    if (c == nullptr)
        return 0;
    size_t length = 0;
    bool whole = false;
    if (j.how == way::sink) {
        whole = xpstories_convert_path(c, j.path, count_bytes, &length) == XPSTORIES_OK;
    } else if (j.how == way::stories) {
        whole = xpstories_read_path(c, j.path) == XPSTORIES_OK && all_texts(c, &length);
    } else if (xpstories_read_path(c, j.path) == XPSTORIES_OK) {
        struct stat file_status;
        size_t guess = stat(j.path, &file_status) == 0 ? 2 * static_cast<size_t>(file_status.st_size) : 0;
        unsigned char *page = page_in(c, std::max(guess, size_t{64} * 1024), &length);
        if (page == nullptr && xpstories_status(c) == XPSTORIES_OK) {
            size_t capacity = length;
            page = page_in(c, capacity, &length);
        }
        whole = page != nullptr;
        std::free(page);
    }
    xpstories_free(c);
    return whole ? length : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double serial(std::vector<job> &jobs)
{
    auto start = std::chrono::steady_clock::now();
    for (job &j : jobs)
        j.page_bytes = page_of(j);
    return seconds_since(start);
}

double parallel(std::vector<job> &jobs)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (job &j : jobs)
        threads.emplace_back([&j] { j.page_bytes = page_of(j); });
    for (std::thread &t : threads)
        t.join();
    return seconds_since(start);
}

bool all_converted(const std::vector<job> &jobs)
{
    for (const job &j : jobs)
        if (j.page_bytes == 0) {
            std::fprintf(stderr, "page_threads: %s did not convert\n", j.path);
            return false;
        }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int first = 1;
    way how = way::page;
    if (argc > 1 && std::strcmp(argv[1], "--sink") == 0)
        how = way::sink;
    if (argc > 1 && std::strcmp(argv[1], "--stories") == 0)
        how = way::stories;
    if (how != way::page)
        first++;
    if (argc - first < 3) {
        std::fputs("usage: page_threads [--sink | --stories] VERSION ROUNDS DOCUMENT...\n", stderr);
        return 2;
    }
    int version = std::atoi(argv[first]);
    int rounds = std::atoi(argv[first + 1]);
    std::vector<job> jobs;
    for (int i = first + 2; i < argc; i++)
        jobs.push_back(job{argv[i], version, how, 0});
    for (int round = 0; round < rounds; round++) {
        double s, p;
        if (round % 2 == 0) {
            s = serial(jobs);
            p = parallel(jobs);
        } else {
            p = parallel(jobs);
            s = serial(jobs);
        }
        if (!all_converted(jobs))
            return 1;
        std::printf("serial %.6f parallel %.6f\n", s, p);
        std::fflush(stdout);
    }
    return 0;
}
