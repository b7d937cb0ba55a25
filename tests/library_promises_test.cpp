// SPDX-License-Identifier: MIT
// What the library promises when the document or the caller misbehaves: a
// mapped document rewritten or truncated by another process while its text
// is handed out, a sink that calls back into its own conversion, and a host
// that installs its own bus-error handler after the library's.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "doc_builder.h"
#include "run_binary.h"
#include "xpstories.h"

namespace {

constexpr int32_t text_block = 63;
constexpr int32_t text_count = 200;

// 64 blocks, four 4 KiB pages: one story whose 200 characters lie in the
// last block, kept as a reference into the document.
test_doc one_story_doc(char fill)
{
    test_doc doc = doc_of_blocks(64);
    put_bytes(doc, 20, 0, encode_header(4, simple_header(text_block + 1, text_count)));
    put_bytes(doc, text_block, 0, std::string(256, fill));
    return doc;
}

std::string doc_file(const test_doc &doc)
{
    std::string path = temp_path("promises.xpb");
    write_doc(path, doc);
    return path;
}

int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

const std::string short_read = "read(): Input/output error\nmfill: Input/output error\n";

// A child that rewrites the story's text in place, over and over, between
// 'a' (one byte of UTF-8 each) and 0xDB (the euro sign, three), until it is
// killed or its parent ends; it returns once the child has begun.
pid_t start_rewriting(const std::string &path)
{
    int started[2];
    if (pipe(started) != 0)
        return -1;
    pid_t child = fork();
    if (child != 0) {
        char one = 0;
        close(started[1]);
        [[maybe_unused]] ssize_t n = read(started[0], &one, 1);
        close(started[0]);
        return child;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(path.c_str(), O_WRONLY);
    std::string narrow(text_count, 'a');
    std::string wide(text_count, '\xDB');
    [[maybe_unused]] ssize_t n = write(started[1], "", 1);
    for (unsigned i = 0; fd >= 0 && getppid() != 1; i++) {
        const std::string &text = i % 2 == 0 ? wide : narrow;
        if (pwrite(fd, text.data(), text.size(), off_t{text_block} * 256) < 0)
            break;
    }
    std::_Exit(0);
}

void stop(pid_t child)
{
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Every character of a text read while the document changes is the old
// one or the new one.
bool made_of_old_and_new(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        if (text[i] == 'a')
            i++;
        else if (text.compare(i, 3, "\u20AC") == 0)
            i += 3;
        else
            return false;
    }
    return true;
}

TEST(LibraryPromises, TextOfADocumentRewrittenInPlaceStaysWithinItsBuffer)
{
    std::string path = doc_file(one_story_doc('a'));
    xpstories_conversion *c = xpstories_create(4);
    ASSERT_EQ(xpstories_read_path(c, path.c_str()), XPSTORIES_OK);
    ASSERT_EQ(xpstories_story_count(c), 1u);
    pid_t child = start_rewriting(path);
    // A caller that trusts a length learnt by an earlier call: the buffer is
    // exactly that long, with guard bytes after it that must stay as they
    // are whatever the text has become meanwhile.
    constexpr size_t guard = 64;
    int overran = 0;
    int changed = 0;
    for (int i = 0; i < 20000 && (i < 2000 || changed < 200); i++) {
        size_t learnt = 0;
        ASSERT_EQ(xpstories_story_text(c, 0, XPSTORIES_TEXT_UTF8, nullptr, 0, &learnt), XPSTORIES_OK);
        std::string buffer(learnt + guard, '\x55');
        size_t length = 0;
        ASSERT_EQ(xpstories_story_text(c, 0, XPSTORIES_TEXT_UTF8, buffer.data(), learnt, &length), XPSTORIES_OK);
        overran += buffer.compare(learnt, guard, std::string(guard, '\x55')) != 0;
        changed += length != learnt;
        if (length == learnt) {
            EXPECT_TRUE(made_of_old_and_new(buffer.substr(0, length)));
        }
        size_t page_length = 0;
        ASSERT_EQ(xpstories_write_page_to_buffer(c, nullptr, 0, &page_length), XPSTORIES_OK);
        std::string page(page_length + guard, '\x55');
        ASSERT_EQ(xpstories_write_page_to_buffer(c, page.data(), page_length, &length), XPSTORIES_OK);
        overran += page.compare(page_length, guard, std::string(guard, '\x55')) != 0;
    }
    stop(child);
    EXPECT_EQ(overran, 0);
    EXPECT_GT(changed, 0) << "the text never changed between two calls: the race was not met";
    xpstories_free(c);
    std::remove(path.c_str());
}

TEST(LibraryPromises, TextAndPageOfADocumentTruncatedAfterItsReadFailAsAShortRead)
{
    test_doc doc = one_story_doc('k');
    std::string path = doc_file(doc);
    xpstories_conversion *c = xpstories_create(4);
    ASSERT_EQ(xpstories_read_path(c, path.c_str()), XPSTORIES_OK);
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    std::string text(3 * text_count, '\0');
    size_t length = 0;
    for (int form : {XPSTORIES_TEXT_MAC_ROMAN, XPSTORIES_TEXT_UTF8}) {
        EXPECT_EQ(xpstories_story_text(c, 0, form, text.data(), text.size(), &length), XPSTORIES_ERROR_LOAD);
        EXPECT_EQ(xpstories_message(c), short_read);
        EXPECT_EQ(xpstories_system_error(c), EIO);
    }
    EXPECT_EQ(xpstories_write_page_to_buffer(c, text.data(), text.size(), &length), XPSTORIES_ERROR_LOAD);
    EXPECT_EQ(xpstories_message(c), short_read);
    std::string page;
    EXPECT_EQ(xpstories_write_page(c, append_piece, &page), XPSTORIES_ERROR_LOAD);
    EXPECT_EQ(page, "");
    // The same conversion reads the next document as if nothing had been.
    write_doc(path, doc);
    ASSERT_EQ(xpstories_read_path(c, path.c_str()), XPSTORIES_OK);
    EXPECT_EQ(xpstories_story_text(c, 0, XPSTORIES_TEXT_MAC_ROMAN, text.data(), text.size(), &length), XPSTORIES_OK);
    EXPECT_EQ(text.substr(0, length), std::string(text_count, 'k'));
    xpstories_free(c);
    std::remove(path.c_str());
}

// A sink that calls back into the conversion writing to it.
struct calling_back {
    xpstories_conversion *c;
    std::string path;
    test_doc doc;
    std::string page;
    std::vector<std::string> refusals;  // what each call from inside was told
    bool free_inside = false;
};

int call_back(void *user, const void *bytes, size_t length)
{
    auto *cb = static_cast<calling_back *>(user);
    cb->page.append(static_cast<const char *>(bytes), length);
    if (length == 0)
        return 0;
    std::string sink_page;
    char text[16];
    size_t text_length = 0;
    auto told = [cb](int status) {
        cb->refusals.push_back(std::to_string(status) + " " + xpstories_message(cb->c));
        EXPECT_EQ(xpstories_status(cb->c), status);
    };
    told(xpstories_read_path(cb->c, cb->path.c_str()));
    told(xpstories_read_bytes(cb->c, cb->doc.bytes.data(), cb->doc.bytes.size()));
    told(xpstories_convert_path(cb->c, cb->path.c_str(), append_piece, &sink_page));
    told(xpstories_convert_bytes(cb->c, cb->doc.bytes.data(), cb->doc.bytes.size(), append_piece, &sink_page));
    told(xpstories_write_page(cb->c, append_piece, &sink_page));
    told(xpstories_write_page_to_buffer(cb->c, text, sizeof text, &text_length));
    told(xpstories_story_text(cb->c, 0, XPSTORIES_TEXT_UTF8, text, sizeof text, &text_length));
    EXPECT_EQ(sink_page, "");
    // What only looks is answered, and other conversions work as ever.
    EXPECT_EQ(xpstories_story_count(cb->c), 1u);
    EXPECT_EQ(xpstories_story_length(cb->c, 0), size_t{text_count});
    xpstories_conversion *other = xpstories_create(4);
    std::string other_page;
    EXPECT_EQ(xpstories_convert_bytes(other, cb->doc.bytes.data(), cb->doc.bytes.size(), append_piece, &other_page),
              XPSTORIES_OK);
    EXPECT_EQ(other_page.size(), page_head.size() + text_count + 6 + page_tail.size());
    xpstories_free(other);
    if (cb->free_inside)
        xpstories_free(cb->c);
    return 0;
}

TEST(LibraryPromises, ASinkThatCallsIntoItsOwnConversionIsRefusedAndThePageGoesOn)
{
    test_doc doc = one_story_doc('s');
    std::string expected = page_head + std::string(text_count, 's') + "\n<hr>\n" + page_tail;
    std::string path = doc_file(doc);
    for (bool by_path : {false, true}) {
        SCOPED_TRACE(by_path ? "convert_path" : "read_bytes, then write_page");
        calling_back cb{xpstories_create(4), path, doc, "", {}};
        int status = by_path ? xpstories_convert_path(cb.c, path.c_str(), call_back, &cb)
                             : (xpstories_read_bytes(cb.c, doc.bytes.data(), doc.bytes.size()),
                                xpstories_write_page(cb.c, call_back, &cb));
        EXPECT_EQ(status, XPSTORIES_OK);
        EXPECT_EQ(xpstories_status(cb.c), XPSTORIES_OK);
        EXPECT_STREQ(xpstories_message(cb.c), "");
        EXPECT_EQ(cb.page, expected);
        const char *names[] = {"read_path",  "read_bytes",           "convert_path", "convert_bytes",
                               "write_page", "write_page_to_buffer", "story_text"};
        ASSERT_EQ(cb.refusals.size(), std::size(names));
        for (size_t i = 0; i < std::size(names); i++)
            EXPECT_EQ(cb.refusals[i],
                      std::string("1 xpstories_") + names[i] + ": called from inside the conversion's own sink\n");
        xpstories_free(cb.c);
    }
    // A free asked for inside the sink waits for the call to return.
    calling_back cb{xpstories_create(4), path, doc, "", {}, true};
    EXPECT_EQ(xpstories_convert_bytes(cb.c, doc.bytes.data(), doc.bytes.size(), call_back, &cb), XPSTORIES_OK);
    EXPECT_EQ(cb.page, expected);
    std::remove(path.c_str());
}

// A host's handler of the kind Python's faulthandler installs: it says so,
// puts back the handler it found, and raises the signal again for that one.
struct sigaction host_earlier;

void host_handler(int signal_number)
{
    const char line[] = "host handler\n";
    [[maybe_unused]] ssize_t n = write(2, line, sizeof line - 1);
    sigaction(signal_number, &host_earlier, nullptr);
    raise(signal_number);
}

void install_host_handler()
{
    struct sigaction action = {};
    action.sa_handler = host_handler;
    action.sa_flags = SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &host_earlier);
}

// In a child: a first conversion installs the library's handler, then the
// host its own; a later read of a document truncated under it.
[[noreturn]] void truncate_after_host_handler(const std::string &path, bool foreign_fault)
{
    xpstories_conversion *c = xpstories_create(4);
    if (xpstories_read_path(c, path.c_str()) != XPSTORIES_OK)
        std::_Exit(3);
    install_host_handler();
    if (xpstories_read_path(c, path.c_str()) != XPSTORIES_OK)
        std::_Exit(3);
    if (foreign_fault)
        raise(SIGBUS);
    if (truncate(path.c_str(), 0) != 0)
        std::_Exit(3);
    char text[3 * text_count];
    size_t length = 0;
    int status = xpstories_story_text(c, 0, XPSTORIES_TEXT_UTF8, text, sizeof text, &length);
    std::fputs(xpstories_message(c), stderr);
    std::_Exit(status);
}

TEST(LibraryPromises, AHostHandlerInstalledAfterTheLibrarysLeavesItsFaultsToIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = temp_path("promises-host.xpb");
    write_doc(path, one_story_doc('h'));
    EXPECT_EXIT(truncate_after_host_handler(path, false), testing::ExitedWithCode(XPSTORIES_ERROR_LOAD),
                "^" + std::string("read\\(\\): Input/output error\nmfill: Input/output error\n") + "$");
    // A bus error that is not the library's still reaches the host's
    // handler, once, and then the default action, not a loop between the two.
    write_doc(path, one_story_doc('h'));
    EXPECT_EXIT(truncate_after_host_handler(path, true), testing::KilledBySignal(SIGBUS), "^host handler\n$");
    std::remove(path.c_str());
}

}  // namespace
