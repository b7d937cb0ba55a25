// SPDX-License-Identifier: MIT
// The public interface: conversions made and freed by the caller, each
// holding one run record, each failure handed back with the program's
// message lines, the page through a sink, and the stories one by one.
#include "xpstories.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "api/library.h"
#include "base/report.h"
#include "load/load.h"
#include "page/html.h"
#include "page/mac_roman.h"
#include "run/run.h"
#include "stories/story_table.h"

#ifndef XPSTORIES_VERSION_TEXT
#error "XPSTORIES_VERSION_TEXT is set by the build from the project's version"
#endif

// A conversion is its run record and what the interface says of it.
// While a call hands the page to the caller's sink, the conversion is busy:
// the writer is reading its stories and block, so a call made on it from
// inside the sink is refused with a line of its own (busy_refusal) that
// leaves the call in progress untouched, and a free asked for there waits
// until that call returns.
struct xpstories_conversion {
    run *r;
    int32_t version;
    int status;
    bool has_document;  // a read kept its stories, which its run holds
    bool busy;
    bool free_asked;
    const char *busy_refusal;  // the line of the last call refused while busy, or null
};

static int status_of(run_failure failure)
{
    switch (failure) {
    case run_whole:
        return XPSTORIES_OK;
    case run_path_failed:
        return XPSTORIES_ERROR_PATH;
    case run_load_failed:
        return XPSTORIES_ERROR_LOAD;
    case run_out_of_memory:
        return XPSTORIES_ERROR_MEMORY;
    case run_bad_chain:
        return XPSTORIES_ERROR_FORMAT;
    case run_write_failed:
        return XPSTORIES_ERROR_WRITE;
    }
    return XPSTORIES_ERROR_ARGUMENT;
}

static int finish_call(xpstories_conversion *c, int status)
{
    c->status = status;
    return status;
}

static int refuse(xpstories_conversion *c, const char *line)
{
    if (c == nullptr)
        return XPSTORIES_ERROR_ARGUMENT;
    clear_lines(c->r->lines);
    report_text(c->r->lines, line);
    return finish_call(c, XPSTORIES_ERROR_ARGUMENT);
}

// Lets go of the document read last and of all its run held.
static void forget_document(xpstories_conversion *c)
{
    finish_run(*c->r);
    unload_document(c->r->document);
    c->has_document = false;
}

// The start of a read: nothing left of the last one. The program starts
// with errno 0, and the loader's reports that carry no failure of their
// own ("mfill: Success") show it.
static void start_read(xpstories_conversion *c)
{
    forget_document(c);
    c->r->failure = run_whole;
    clear_lines(c->r->lines);
    errno = 0;
}

// A run over image that keeps its stories; a failure lets go of all.
static int read_image(xpstories_conversion *c, const doc_image &image, const volatile sig_atomic_t *pages_lost)
{
    run &r = *c->r;
    if (!start_run(r, image, c->version, pages_lost) || !find_stories(r)) {
        int status = status_of(r.failure);
        forget_document(c);
        return status;
    }
    c->has_document = true;
    return XPSTORIES_OK;
}

static int read_path(xpstories_conversion *c, const char *path)
{
    run &r = *c->r;
    start_read(c);
    struct stat file_status;
    if (stat(path, &file_status) != 0) {
        r.lines.system_error = errno;
        return XPSTORIES_ERROR_PATH;
    }
    if (!load_document(path, file_status.st_size, r.document, r.lines)) {
        report_system_error(r.lines, "mfill");
        return XPSTORIES_ERROR_LOAD;
    }
    return read_image(c, r.document.image, r.document.mapped ? &r.document.pages_lost : nullptr);
}

static int read_bytes(xpstories_conversion *c, const void *bytes, size_t size)
{
    start_read(c);
    if (!document_size_loads(size, c->r->lines)) {
        report_system_error(c->r->lines, "mfill");
        return XPSTORIES_ERROR_LOAD;
    }
    doc_image image{static_cast<const unsigned char *>(bytes), static_cast<int32_t>(size)};
    return read_image(c, image, nullptr);
}

static int write_page(xpstories_conversion *c, xpstories_sink sink, void *user)
{
    clear_lines(c->r->lines);
    c->busy = true;
    bool whole = write_run_page(*c->r, sink, user);
    c->busy = false;
    c->busy_refusal = nullptr;
    return whole ? XPSTORIES_OK : status_of(c->r->failure);
}

// The end of a call that handed the page to a sink, which may have asked
// for the conversion to be freed: it is, now that nothing reads it.
static int finish_page_call(xpstories_conversion *c, int status)
{
    if (c->free_asked) {
        c->free_asked = false;
        xpstories_free(c);
        return status;
    }
    return finish_call(c, status);
}

// The page of the conversion's stories in a caller's buffer: every byte
// counted, those within capacity kept.
struct buffer_sink {
    unsigned char *bytes;
    size_t capacity;
    size_t length;
};

static int take_into_buffer(void *user, const void *bytes, size_t length)
{
    auto *b = static_cast<buffer_sink *>(user);
    if (length > 0 && b->length < b->capacity)
        std::memcpy(b->bytes + b->length, bytes, std::min(length, b->capacity - b->length));
    // A page is below 2^31 bytes times the widest form, far from wrapping.
    b->length += length;
    return 0;
}

// A conversion to a page keeps nothing after it.
static int write_and_forget(xpstories_conversion *c, int read_status, xpstories_sink sink, void *user)
{
    int status = read_status == XPSTORIES_OK ? write_page(c, sink, user) : read_status;
    forget_document(c);
    return status;
}

const char *xpstories_version(void)
{
    return XPSTORIES_VERSION_TEXT;
}

int xpstories_version_number(void)
{
    return XPSTORIES_VERSION_NUMBER;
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

xpstories_conversion *xpstories_create(int version)
{
    if (version != 3 && version != 4) {
        errno = EINVAL;
        return nullptr;
    }
    auto *c = static_cast<xpstories_conversion *>(std::calloc(1, sizeof(xpstories_conversion)));
    run *r = make_run();
    if (c == nullptr || r == nullptr) {
        std::free(c);
        release_run(r);
        errno = ENOMEM;
        return nullptr;
    }
    c->r = r;
    c->version = version;
    return c;
}

void xpstories_free(xpstories_conversion *c)
{
    if (c == nullptr)
        return;
    if (c->busy) {
        c->free_asked = true;
        return;
    }
    release_run(c->r);
    std::free(c);
}

// The refusal of a call that would change what a busy conversion holds:
// its line is kept apart, so that the lines of the call in progress stay.
static bool refused_while_busy(xpstories_conversion *c, const char *line)
{
    if (c == nullptr || !c->busy)
        return false;
    c->busy_refusal = line;
    c->status = XPSTORIES_ERROR_ARGUMENT;
    return true;
}

int xpstories_read_path(xpstories_conversion *c, const char *path)
{
    if (refused_while_busy(c, "xpstories_read_path: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || path == nullptr)
        return refuse(c, "xpstories_read_path: no path\n");
    return finish_call(c, read_path(c, path));
}

int xpstories_read_bytes(xpstories_conversion *c, const void *bytes, size_t size)
{
    if (refused_while_busy(c, "xpstories_read_bytes: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || (bytes == nullptr && size > 0))
        return refuse(c, "xpstories_read_bytes: no bytes\n");
    return finish_call(c, read_bytes(c, bytes, size));
}

int xpstories_convert_path(xpstories_conversion *c, const char *path, xpstories_sink sink, void *user)
{
    if (refused_while_busy(c, "xpstories_convert_path: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || path == nullptr || sink == nullptr)
        return refuse(c, "xpstories_convert_path: no path or no sink\n");
    return finish_page_call(c, write_and_forget(c, read_path(c, path), sink, user));
}

int xpstories_convert_bytes(xpstories_conversion *c, const void *bytes, size_t size, xpstories_sink sink, void *user)
{
    if (refused_while_busy(c, "xpstories_convert_bytes: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || (bytes == nullptr && size > 0) || sink == nullptr)
        return refuse(c, "xpstories_convert_bytes: no bytes or no sink\n");
    return finish_page_call(c, write_and_forget(c, read_bytes(c, bytes, size), sink, user));
}

int xpstories_write_page(xpstories_conversion *c, xpstories_sink sink, void *user)
{
    if (refused_while_busy(c, "xpstories_write_page: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || sink == nullptr)
        return refuse(c, "xpstories_write_page: no sink\n");
    if (!c->has_document)
        return refuse(c, "xpstories_write_page: no document has been read\n");
    return finish_page_call(c, write_page(c, sink, user));
}

int xpstories_write_page_to_buffer(xpstories_conversion *c, void *buffer, size_t capacity, size_t *length)
{
    if (refused_while_busy(c, "xpstories_write_page_to_buffer: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || length == nullptr || (buffer == nullptr && capacity > 0))
        return refuse(c, "xpstories_write_page_to_buffer: no length or no buffer\n");
    if (!c->has_document)
        return refuse(c, "xpstories_write_page_to_buffer: no document has been read\n");
    buffer_sink b{static_cast<unsigned char *>(buffer), capacity, 0};
    int status = write_page(c, take_into_buffer, &b);
    *length = b.length;
    return finish_call(c, status);
}

int xpstories_file_sink(void *file, const void *bytes, size_t length)
{
    auto *stream = static_cast<std::FILE *>(file);
    // A short write leaves the stream's error set, which the end reports.
    if (length > 0) {
        std::fwrite(bytes, 1, length, stream);
        return 0;
    }
    return std::fflush(stream) == 0 && std::ferror(stream) == 0 ? 0 : -1;
}

static const story *story_at(const xpstories_conversion *c, size_t index)
{
    if (c == nullptr || !c->has_document || index >= static_cast<size_t>(c->r->storage.table.count))
        return nullptr;
    return &c->r->storage.table.rows[index];
}

size_t xpstories_story_count(const xpstories_conversion *c)
{
    return c == nullptr || !c->has_document ? 0 : static_cast<size_t>(c->r->storage.table.count);
}

long xpstories_story_block(const xpstories_conversion *c, size_t index)
{
    const story *s = story_at(c, index);
    return s == nullptr ? -1 : s->candidate;
}

size_t xpstories_story_length(const xpstories_conversion *c, size_t index)
{
    const story *s = story_at(c, index);
    return s == nullptr ? 0 : static_cast<size_t>(s->count);
}

// The story's text in form, converted in one pass: every byte counted,
// only those within capacity stored. The bytes may change under a mapped
// document between any two reads, so nothing measured earlier bounds a
// store.
static size_t story_text(const story_storage &st, const story &s, int form, unsigned char *out, size_t capacity)
{
    size_t length = 0;
    for (int32_t k = 0; k < s.span_count; k++) {
        int32_t n = 0;
        const unsigned char *bytes = span_bytes(st, s, k, n);
        auto count = static_cast<size_t>(n);
        if (form == XPSTORIES_TEXT_MAC_ROMAN) {
            if (count > 0 && length < capacity)
                std::memcpy(out + length, bytes, std::min(count, capacity - length));
            length += count;
            continue;
        }
        for (size_t i = 0; i < count; i++) {
            mac_roman_utf8 one = utf8_of_mac_roman(bytes[i]);
            size_t w = one.length;
            if (w <= capacity - std::min(length, capacity))
                std::memcpy(out + length, one.bytes, w);
            length += w;
        }
    }
    return length;
}

int xpstories_story_text(xpstories_conversion *c, size_t index, int form, void *buffer, size_t capacity, size_t *length)
{
    if (refused_while_busy(c, "xpstories_story_text: called from inside the conversion's own sink\n"))
        return XPSTORIES_ERROR_ARGUMENT;
    if (c == nullptr || length == nullptr || (buffer == nullptr && capacity > 0))
        return refuse(c, "xpstories_story_text: no length or no buffer\n");
    if (form != XPSTORIES_TEXT_MAC_ROMAN && form != XPSTORIES_TEXT_UTF8)
        return refuse(c, "xpstories_story_text: no such form of text\n");
    const story *s = story_at(c, index);
    if (s == nullptr)
        return refuse(c, "xpstories_story_text: no such story\n");
    clear_lines(c->r->lines);
    *length = story_text(c->r->storage, *s, form, static_cast<unsigned char *>(buffer), capacity);
    return finish_call(c, image_lost(*c->r) ? status_of(c->r->failure) : XPSTORIES_OK);
}

int xpstories_status(const xpstories_conversion *c)
{
    return c == nullptr ? XPSTORIES_ERROR_ARGUMENT : c->status;
}

const char *xpstories_message(const xpstories_conversion *c)
{
    if (c == nullptr)
        return "";
    return c->busy && c->busy_refusal != nullptr ? c->busy_refusal : c->r->lines.text;
}

int xpstories_system_error(const xpstories_conversion *c)
{
    return c == nullptr ? 0 : c->r->lines.system_error;
}

void set_conversion_storage_limit(xpstories_conversion *c, int64_t bytes)
{
    c->r->settings.story_storage_limit = bytes;
}

void set_conversion_shortcuts(xpstories_conversion *c, bool take_shortcuts)
{
    c->r->settings.dry_run_shortcuts = take_shortcuts;
}
