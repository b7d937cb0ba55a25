// SPDX-License-Identifier: MIT
// The public interface: conversions made and freed by the caller, each
// failure handed back with the program's message lines, the page through a
// sink, and the stories one by one.
#include "xpstories.h"

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

#include "html.h"
#include "library.h"
#include "load.h"
#include "report.h"
#include "run.h"
#include "shortcuts.h"
#include "story_table.h"

#ifndef XPSTORIES_VERSION_TEXT
#error "XPSTORIES_VERSION_TEXT is set by the build from the project's version"
#endif

// A story as a conversion keeps it once its run is over: its text bytes.
struct kept_story {
    // Allocated in keep_stories, one block a story, and owned by the conversion until
    // forget_document frees it.
    unsigned char *bytes;
    int32_t count;
    // Carried over from the run's story; xpstories_story_block hands it out.
    int32_t candidate;
};

// One caller's conversion, made zero-filled by calloc and given back with free, so its fields must
// stay plain data without constructors or destructors.
struct xpstories_conversion {
    int32_t version;
    int status;
    message_lines lines;
    kept_story *stories;
    // Counts only the entries whose bytes are filled in; while keep_stories runs, the array is
    // longer than this.
    size_t story_count;
    // Kept apart from story_count, because a document without a single story still counts as read
    // and can be written as a page.
    bool has_document;
    int64_t storage_limit;  // 0: a quarter of the machine's memory
    int32_t shortcuts;
};

// The stages keep a run in values of their own, so one conversion at a
// time runs them, and a stage that cannot go on jumps back to it.
static pthread_mutex_t stages_lock = PTHREAD_MUTEX_INITIALIZER;
// Set only while run_stages has its jump target on the stack, nullptr otherwise; it is used under
// stages_lock.
static jmp_buf *run_end = nullptr;

// To be asked before leave_run, which dereferences run_end without a test.
bool run_can_be_left()
{
    return run_end != nullptr;
}

// Control comes back in run_stages, where setjmp returns 1. The jump runs no destructors, so no
// object that needs one may be alive in the frames it skips.
void leave_run()
{
    std::longjmp(*run_end, 1);
}

// Called after start_call, so that the lines are already cleared when the stages begin to report
// into them.
static void lock_stages(xpstories_conversion *c)
{
    pthread_mutex_lock(&stages_lock);
    report_into(&c->lines);
    // The program starts with errno 0, and the loader's reports that carry
    // no failure of their own ("mfill: Success") show it.
    errno = 0;
}

// The report target is taken back before the lock is released; the other way round, it could wipe
// out the target that the next conversion has just set.
static void unlock_stages()
{
    report_into(nullptr);
    pthread_mutex_unlock(&stages_lock);
}

static int finish_call(xpstories_conversion *c, int status)
{
    c->status = status;
    return status;
}

// Wipes what the previous call left, so that the message, system error and status describe the
// latest call alone.
static void start_call(xpstories_conversion *c)
{
    clear_lines(c->lines);
    c->status = XPSTORIES_OK;
}

// Records a refused argument. A null conversion has nowhere to keep the line and gets the status
// alone. Stories read earlier stay, since the document is not touched here.
static int refuse(xpstories_conversion *c, const char *line)
{
    if (c == nullptr)
        return XPSTORIES_ERROR_ARGUMENT;
    start_call(c);
    report_into(&c->lines);
    report_text(line);
    report_into(nullptr);
    return finish_call(c, XPSTORIES_ERROR_ARGUMENT);
}

// Frees the first story_count entries, then the array, and resets the fields, so that a second
// call in a row finds nothing left to free.
static void forget_document(xpstories_conversion *c)
{
    for (size_t i = 0; i < c->story_count; i++)
        std::free(c->stories[i].bytes);
    std::free(c->stories);
    c->stories = nullptr;
    c->story_count = 0;
    c->has_document = false;
}

// Walks the main chain and scans the stories of image, which stay in the
// story table until finish_run. A failure has been reported and the run let go.
static int run_stages(xpstories_conversion *c, const doc_image &image)
{
    if (!start_run(image, c->version))
        return XPSTORIES_ERROR_MEMORY;
    // Must follow start_run; a limit of 0 leaves the value that stands after it.
    if (c->storage_limit > 0)
        story_storage_limit = c->storage_limit;
    // A value shared by all conversions, so both ways out of the stages below put it back to 1 for
    // the next run.
    dry_run_shortcuts = c->shortcuts;
    jmp_buf ended;
    run_end = &ended;
    // Returns 0 when the target is set, and 1 when leave_run jumps here out of find_stories. The
    // buffer lives in this frame, so run_end has to be cleared on each path before the function
    // returns.
    if (setjmp(ended) != 0) {
        run_end = nullptr;
        dry_run_shortcuts = 1;
        finish_run();
        // Only the story storage reports a system error on the way; the
        // main chain's report is a fixed text.
        return c->lines.system_error != 0 ? XPSTORIES_ERROR_MEMORY : XPSTORIES_ERROR_FORMAT;
    }
    find_stories(image);
    run_end = nullptr;
    dry_run_shortcuts = 1;
    return XPSTORIES_OK;
}

// Copies the stories of the table out of the run, for a conversion that
// keeps them after it.
static int keep_stories(xpstories_conversion *c)
{
    size_t n = static_cast<size_t>(run_stories.count);
    // Leaves early with stories still nullptr, as calloc may return nullptr for 0 entries, which
    // would pass for a lack of memory.
    if (n == 0)
        return XPSTORIES_OK;
    c->stories = static_cast<kept_story *>(std::calloc(n, sizeof(kept_story)));
    if (c->stories == nullptr) {
        report_system_error("calloc");
        return XPSTORIES_ERROR_MEMORY;
    }
    for (size_t i = 0; i < n; i++) {
        const story &s = run_stories.stories[i];
        auto *bytes = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(s.count)));
        if (bytes == nullptr) {
            report_system_error("malloc");
            return XPSTORIES_ERROR_MEMORY;
        }
        unsigned char *to = bytes;
        // Joins the spans end to end: spans of 3 and 5 bytes land at offsets 0 and 3 of an 8-byte
        // copy. The copy fits only while the span lengths add up to no more than s.count.
        for (int32_t k = 0; k < s.span_count; k++) {
            int32_t length = 0;
            const unsigned char *from = span_bytes(s, k, length);
            std::memcpy(to, from, static_cast<size_t>(length));
            to += length;
        }
        c->stories[i] = kept_story{bytes, s.count, s.candidate};
        // Raised only once the entry is complete. If malloc fails at i = 2, the count is 2, and
        // forget_document frees just the two finished copies.
        c->story_count = i + 1;
    }
    return XPSTORIES_OK;
}

// The loader's tests on a size, for a document in memory: the lines the
// program writes for a file of that size.
static bool size_loads(size_t size)
{
    // A size of 0 passes this test and is caught by the next one.
    if (size % block_size != 0) {
        report_text("bad length, not multiple of 256\n");
        return false;
    }
    // The image holds its size in an int32_t, hence the upper bound. An empty document keeps the
    // errno that lock_stages set to 0, while one too large is given ENOMEM.
    if (size == 0 || size > INT32_MAX) {
        if (size != 0)
            errno = ENOMEM;
        report_system_error("malloc()");
        return false;
    }
    return true;
}

// What a run of the stages leaves: its stories kept by the conversion, or
// the page written from them and nothing kept.
struct run_outcome {
    xpstories_sink sink;  // nullptr: keep the stories
    void *user;
};

// Runs the stages, then uses their stories before finish_run lets them go. When run_stages fails
// it has already let the run go, so that return skips finish_run.
static int run_document(xpstories_conversion *c, const doc_image &image, const run_outcome &outcome)
{
    int status = run_stages(c, image);
    if (status != XPSTORIES_OK)
        return status;
    if (outcome.sink == nullptr) {
        status = keep_stories(c);
    } else if (!write_html_to(outcome.sink, outcome.user)) {
        report_system_error("write()");
        status = XPSTORIES_ERROR_WRITE;
    }
    finish_run();
    // keep_stories may have stopped halfway; the copies made so far are dropped, so a failed read
    // never shows part of a document.
    if (status != XPSTORIES_OK)
        forget_document(c);
    c->has_document = status == XPSTORIES_OK && outcome.sink == nullptr;
    return status;
}

static int run_path(xpstories_conversion *c, const char *path, const run_outcome &outcome)
{
    struct stat file_status;
    if (stat(path, &file_status) != 0) {
        // Only the number is stored here and no message line is written, unlike the load failure
        // below.
        c->lines.system_error = errno;
        return XPSTORIES_ERROR_PATH;
    }
    loaded_document document{};
    if (!load_document(path, file_status.st_size, document)) {
        // Adds a second line to the one load_document wrote for the step that failed.
        report_system_error("mfill");
        return XPSTORIES_ERROR_LOAD;
    }
    int status = run_document(c, document.image, outcome);
    // Must come after run_document, because the stages read the image in place. Kept stories are
    // copies by then and do not need it.
    unload_document(document);
    return status;
}

// Reads the caller's bytes in place, without a copy of the document; they need to last only until
// the call returns.
static int run_bytes(xpstories_conversion *c, const void *bytes, size_t size, const run_outcome &outcome)
{
    if (!size_loads(size)) {
        report_system_error("mfill");
        return XPSTORIES_ERROR_LOAD;
    }
    // The narrowing to int32_t loses nothing, since size_loads has refused sizes above INT32_MAX.
    doc_image image{static_cast<const unsigned char *>(bytes), static_cast<int32_t>(size)};
    return run_document(c, image, outcome);
}

const char *xpstories_version(void)
{
    return XPSTORIES_VERSION_TEXT;
}

const char *xpstories_status_text(int status)
{
    switch (status) {
    case XPSTORIES_OK:
        return "success";
    case XPSTORIES_ERROR_ARGUMENT:
        return "refused argument";
    case XPSTORIES_ERROR_PATH:
        return "the path cannot be queried";
    case XPSTORIES_ERROR_LOAD:
        return "the document cannot be loaded";
    case XPSTORIES_ERROR_MEMORY:
        return "not enough memory";
    case XPSTORIES_ERROR_FORMAT:
        return "bad xpress file";
    case XPSTORIES_ERROR_WRITE:
        return "the page could not be written";
    default:
        return "unknown status";
    }
}

// Returns nullptr on failure, with errno telling a bad version (EINVAL) from a lack of memory
// (ENOMEM), as there is no conversion yet to hold a status.
xpstories_conversion *xpstories_create(int version)
{
    if (version != 3 && version != 4) {
        errno = EINVAL;
        return nullptr;
    }
    auto *c = static_cast<xpstories_conversion *>(std::calloc(1, sizeof(xpstories_conversion)));
    if (c == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    // Only the fields that do not start at zero are set; calloc has already given no stories, no
    // document and a storage limit of 0.
    c->version = version;
    c->shortcuts = 1;
    clear_lines(c->lines);
    return c;
}

void xpstories_free(xpstories_conversion *c)
{
    if (c == nullptr)
        return;
    forget_document(c);
    std::free(c);
}

// Arguments are tested before anything is dropped, so a refused call keeps the earlier document,
// while a read that fails later has already lost it.
int xpstories_read_path(xpstories_conversion *c, const char *path)
{
    if (c == nullptr || path == nullptr)
        return refuse(c, "xpstories_read_path: no path\n");
    forget_document(c);
    start_call(c);
    lock_stages(c);
    int status = run_path(c, path, run_outcome{nullptr, nullptr});
    unlock_stages();
    return finish_call(c, status);
}

int xpstories_read_bytes(xpstories_conversion *c, const void *bytes, size_t size)
{
    // Null bytes with size 0 are let through and fail in size_loads, as an empty document does,
    // with the load status instead of the argument one.
    if (c == nullptr || (bytes == nullptr && size > 0))
        return refuse(c, "xpstories_read_bytes: no bytes\n");
    forget_document(c);
    start_call(c);
    lock_stages(c);
    int status = run_bytes(c, bytes, size, run_outcome{nullptr, nullptr});
    unlock_stages();
    return finish_call(c, status);
}

// Keeps no stories and drops those read before. The sink is called with stages_lock held, so it
// must not itself read, convert or write a page through this interface: that call would wait for
// the same lock.
int xpstories_convert_path(xpstories_conversion *c, const char *path, xpstories_sink sink, void *user)
{
    if (c == nullptr || path == nullptr || sink == nullptr)
        return refuse(c, "xpstories_convert_path: no path or no sink\n");
    forget_document(c);
    start_call(c);
    lock_stages(c);
    int status = run_path(c, path, run_outcome{sink, user});
    unlock_stages();
    return finish_call(c, status);
}

// As with xpstories_convert_path, the sink runs under stages_lock, and xpstories_write_page is
// refused afterwards because no document is kept.
int xpstories_convert_bytes(xpstories_conversion *c, const void *bytes, size_t size, xpstories_sink sink,
                            void *user)
{
    if (c == nullptr || (bytes == nullptr && size > 0) || sink == nullptr)
        return refuse(c, "xpstories_convert_bytes: no bytes or no sink\n");
    forget_document(c);
    start_call(c);
    lock_stages(c);
    int status = run_bytes(c, bytes, size, run_outcome{sink, user});
    unlock_stages();
    return finish_call(c, status);
}

// The kept stories, put back in the table the writer reads for as long as
// it writes.
static int write_kept_stories(xpstories_conversion *c, xpstories_sink sink, void *user)
{
    story_table table{nullptr, 0, 0};
    text_span *spans = nullptr;
    // With no stories both arrays stay nullptr, so the null test inside can only mean that an
    // allocation failed.
    if (c->story_count > 0) {
        table.stories = static_cast<story *>(std::calloc(c->story_count, sizeof(story)));
        spans = static_cast<text_span *>(std::calloc(c->story_count, sizeof(text_span)));
        if (table.stories == nullptr || spans == nullptr) {
            std::free(table.stories);
            std::free(spans);
            report_system_error("calloc");
            return XPSTORIES_ERROR_MEMORY;
        }
    }
    // Each story as one span of kept bytes.
    for (size_t i = 0; i < c->story_count; i++) {
        // keep_stories has already joined the story's spans, so one covers it all. The table only
        // borrows the bytes and the span, and both must outlast the write.
        spans[i] = text_span{c->stories[i].count, kept_bytes};
        table.stories[i].spans = &spans[i];
        table.stories[i].span_count = 1;
        table.stories[i].kept = c->stories[i].bytes;
        table.stories[i].count = c->stories[i].count;
        table.stories[i].candidate = c->stories[i].candidate;
    }
    table.count = static_cast<int32_t>(c->story_count);
    run_stories = table;
    bool written = write_html_to(sink, user);
    // Emptied before the arrays are freed, so that the shared table does not keep pointers to
    // them.
    run_stories = story_table{nullptr, 0, 0};
    int status = XPSTORIES_OK;
    if (!written) {
        report_system_error("write()");
        status = XPSTORIES_ERROR_WRITE;
    }
    // Only the temporary arrays go; the conversion still owns the text, so the page can be written
    // again.
    std::free(table.stories);
    std::free(spans);
    return status;
}

int xpstories_write_page(xpstories_conversion *c, xpstories_sink sink, void *user)
{
    if (c == nullptr || sink == nullptr)
        return refuse(c, "xpstories_write_page: no sink\n");
    // Tests has_document and not story_count, so a document without stories still gets its page
    // frame.
    if (!c->has_document)
        return refuse(c, "xpstories_write_page: no document has been read\n");
    start_call(c);
    lock_stages(c);
    int status = write_kept_stories(c, sink, user);
    unlock_stages();
    return finish_call(c, status);
}

// A ready-made sink whose user argument must be an open FILE pointer. Pieces with bytes return 0
// even when the write falls short; the verdict comes with the final piece of length 0.
int xpstories_file_sink(void *file, const void *bytes, size_t length)
{
    auto *stream = static_cast<std::FILE *>(file);
    // A short write leaves the stream's error set, which the end reports.
    if (length > 0) {
        std::fwrite(bytes, 1, length, stream);
        return 0;
    }
    // Both tests are needed: a flush can succeed after an earlier write has failed, and only the
    // error flag remembers that one.
    return std::fflush(stream) == 0 && std::ferror(stream) == 0 ? 0 : -1;
}

size_t xpstories_story_count(const xpstories_conversion *c)
{
    return c == nullptr ? 0 : c->story_count;
}

// Gives -1 for a null conversion or an index past the end.
long xpstories_story_block(const xpstories_conversion *c, size_t index)
{
    if (c == nullptr || index >= c->story_count)
        return -1;
    return c->stories[index].candidate;
}

// Counts Mac OS Roman bytes, not UTF-8 ones. A result of 0 can mean an empty story as well as a
// missing one.
size_t xpstories_story_length(const xpstories_conversion *c, size_t index)
{
    if (c == nullptr || index >= c->story_count)
        return 0;
    return static_cast<size_t>(c->stories[index].count);
}

// The UTF-8 bytes of Mac OS Roman byte b, in out; their number.
static size_t utf8_of_mac_roman(unsigned char b, unsigned char out[3])
{
    if (b < 0x80) {
        out[0] = b;
        return 1;
    }
    uint32_t x = mac_roman_to_unicode[b - 0x80];
    // Two bytes carry 5 and 6 bits: 0xC4 gives 0xC3 (0xC0 | 3) and 0x84 (0x80 | 4).
    if (x <= 0x7FF) {
        out[0] = static_cast<unsigned char>(0xC0 | (x >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (x & 0x3F));
        return 2;
    }
    // Three bytes carry 4, 6 and 6 bits, enough up to 0xFFFF: 0x2022 gives 0xE2, 0x80, 0xA2.
    out[0] = static_cast<unsigned char>(0xE0 | (x >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((x >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (x & 0x3F));
    return 3;
}

// Encodes each byte into a scratch form and adds up the sizes, so the total matches what
// write_utf8 will write.
static size_t utf8_length(const unsigned char *bytes, size_t count)
{
    size_t length = 0;
    unsigned char form[3];
    for (size_t i = 0; i < count; i++)
        length += utf8_of_mac_roman(bytes[i], form);
    return length;
}

// Has no bounds test of its own: out must have room for utf8_length of the same bytes.
static void write_utf8(const unsigned char *bytes, size_t count, unsigned char *out)
{
    for (size_t i = 0; i < count; i++)
        out += utf8_of_mac_roman(bytes[i], out);
}

int xpstories_story_text(xpstories_conversion *c, size_t index, int form, void *buffer, size_t capacity,
                         size_t *length)
{
    if (c == nullptr || length == nullptr || (buffer == nullptr && capacity > 0))
        return refuse(c, "xpstories_story_text: no length or no buffer\n");
    if (form != XPSTORIES_TEXT_MAC_ROMAN && form != XPSTORIES_TEXT_UTF8)
        return refuse(c, "xpstories_story_text: no such form of text\n");
    if (index >= c->story_count)
        return refuse(c, "xpstories_story_text: no such story\n");
    start_call(c);
    const kept_story &s = c->stories[index];
    size_t count = static_cast<size_t>(s.count);
    // Worked out before any copying, so a caller can pass a null buffer with capacity 0 to learn
    // the size, then call again.
    size_t need = form == XPSTORIES_TEXT_UTF8 ? utf8_length(s.bytes, count) : count;
    *length = need;
    // The text is copied whole or not at all. With a need of 10 and a capacity of 8 the buffer
    // stays untouched and the status is still OK, so the caller has to compare *length with its
    // capacity. No terminating zero is added.
    if (need <= capacity) {
        if (form == XPSTORIES_TEXT_UTF8)
            write_utf8(s.bytes, count, static_cast<unsigned char *>(buffer));
        else if (count > 0)
            std::memcpy(buffer, s.bytes, count);
    }
    return finish_call(c, XPSTORIES_OK);
}

int xpstories_status(const xpstories_conversion *c)
{
    return c == nullptr ? XPSTORIES_ERROR_ARGUMENT : c->status;
}

// The text belongs to the conversion and is cleared when its next call starts, so a caller who
// needs it longer must copy it.
const char *xpstories_message(const xpstories_conversion *c)
{
    return c == nullptr ? "" : c->lines.text;
}

int xpstories_system_error(const xpstories_conversion *c)
{
    return c == nullptr ? 0 : c->lines.system_error;
}

// Takes effect at the next run, when run_stages reads it; c must not be null.
void set_conversion_storage_limit(xpstories_conversion *c, int64_t bytes)
{
    c->storage_limit = bytes;
}

// Also read at the next run only, and c must not be null here either.
void set_conversion_shortcuts(xpstories_conversion *c, int32_t shortcuts)
{
    c->shortcuts = shortcuts;
}
