// SPDX-License-Identifier: MIT
// Scans structured documents with the shortcuts and by reading every
// entry, holds both against the reference reading (tests/reference_reading.h)
// and the library's answer against it too, and stops at the first
// difference in stories, ids, claims or page. Documents too long for the
// reference's budget are compared only both ways. Linked with the checking
// build of the shortcuts, so that a wrong answer aborts where it is given
// even when the page does not show it.
//   structured_differential [COUNT [FIRST_SEED]]
// On a difference or an abort the document is written to
// structured-SEED.xpb in $TMPDIR (or /tmp), and its seed is printed.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "reference_compare.h"
#include "reference_scan.h"
#include "structured_docs.h"
#include "test_state.h"

namespace {

const structured_doc *current = nullptr;
uint32_t current_seed = 0;

std::string kept_path(uint32_t seed)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/structured-" + std::to_string(seed) + ".xpb";
}

void write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The checking build aborts on a wrong answer: keep the document first.
void on_abort(int)
{
    if (current != nullptr) {
        char line[160];
        int n = std::snprintf(line, sizeof line, "structured document of seed %u (version %d) aborted; kept as ",
                              current_seed, current->version);
        write_all(2, line, static_cast<size_t>(n));
        std::string path = kept_path(current_seed);
        write_all(2, path.c_str(), path.size());
        write_all(2, "\n", 1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            write_all(fd, current->doc.bytes.data(), current->doc.bytes.size());
            close(fd);
        }
    }
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

// The reading of every entry and the library, each against the reference;
// an empty text when both agree with it.
std::string differs_from_reference(const structured_doc &d, const scan_result &plain, const reference_result &ref)
{
    if (ref.end == reference_whole && !(scan_of_reference(ref) == plain))
        return "the reading of every entry differs from the reference in its stories, ids, claims or page";
    std::string why;
    if (compare_with_reference(ref, d.doc.bytes.data(), static_cast<int64_t>(d.doc.bytes.size()), d.version, why) ==
        reference_differs)
        return "the library differs from the reference: " + why;
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    long long count = argc > 1 ? std::atoll(argv[1]) : 2000;
    uint32_t first = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1;
    std::signal(SIGABRT, on_abort);
    std::time_t started = std::time(nullptr);
    long long with_stories = 0, stories = 0, too_long = 0;
    for (long long i = 0; i < count; i++) {
        uint32_t seed = first + static_cast<uint32_t>(i);
        structured_doc d = make_structured_doc(seed);
        current = &d;
        current_seed = seed;
        scan_result plain = scan_with(d.doc, d.version, 0);
        scan_result fast = scan_with(d.doc, d.version, 1);
        if (plain == fast)
            fast = scan_reading_first(d.doc, d.version);
        if (plain != fast) {
            std::string path = kept_path(seed);
            write_doc(path, d.doc);
            std::printf("seed %u (%s): the shortcuts change the scan (%zu stories read plainly, %zu with them); "
                        "the document is %s\n",
                        seed, d.shape.c_str(), plain.stories.size(), fast.stories.size(), path.c_str());
            return 1;
        }
        reference_result ref = reference_read(d.doc.bytes.data(), static_cast<int64_t>(d.doc.bytes.size()), d.version,
                                              reference_default_budget);
        too_long += ref.end == reference_too_long ? 1 : 0;
        std::string why = differs_from_reference(d, plain, ref);
        if (!why.empty()) {
            std::string path = kept_path(seed);
            write_doc(path, d.doc);
            std::printf("seed %u (%s): %s; the document is %s\n", seed, d.shape.c_str(), why.c_str(), path.c_str());
            return 1;
        }
        current = nullptr;
        with_stories += plain.stories.empty() ? 0 : 1;
        stories += static_cast<long long>(plain.stories.size());
        if ((i + 1) % 100000 == 0) {
            std::printf("%lld documents, %lld with stories, %lld stories, %lld too long for the reference, %lld s\n",
                        i + 1, with_stories, stories, too_long, static_cast<long long>(std::time(nullptr) - started));
            std::fflush(stdout);
        }
    }
    std::printf("%lld structured documents from seed %u: no difference; %lld with stories, %lld stories, "
                "%lld too long for the reference (compared both ways only), %lld s\n",
                count, first, with_stories, stories, too_long, static_cast<long long>(std::time(nullptr) - started));
    return 0;
}
