// SPDX-License-Identifier: MIT
// Loading the document: a regular file is mapped read-only with its pages
// populated, so that no fresh memory is needed for it; anything else is read
// into one allocation. A mapped file that shrinks under the run costs the
// run its pages, never the process: the bus-error guard sees to that.
#include "load/load.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/memory.h"
#include "load/bus_guard.h"

static void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// A regular file's pages, read-only and populated from the page cache in
// one call; nullptr when the file is of another kind or cannot be mapped,
// errno then as it was.
static const unsigned char *map_document(int fd, int64_t size, loaded_document &loaded)
{
    int saved = errno;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        errno = saved;
        return nullptr;
    }
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    errno = saved;
    if (p == MAP_FAILED)
        return nullptr;
    // Without a slot a truncated file could not be survived: it is read.
    loaded.pages_lost = 0;
    loaded.watch_slot = watch_mapping(p, size, &loaded.pages_lost);
    if (loaded.watch_slot < 0) {
        munmap(p, static_cast<size_t>(size));
        errno = saved;
        return nullptr;
    }
    return static_cast<const unsigned char *>(p);
}

// Images from this size on are faulted in by one call before the read,
// instead of one fault per page during it.
constexpr int64_t populated_image_floor = int64_t{4} << 20;

// Reads exactly size bytes into a fresh allocation, or reports the step
// that failed and holds nothing.
static unsigned char *read_document(int fd, int64_t size, message_lines &lines)
{
    auto *image = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size)));
    if (image == nullptr) {
        report_system_error(lines, "malloc()");
        return nullptr;
    }
    if (size >= populated_image_floor)
        populate_fresh_memory(image, static_cast<size_t>(size));
    size_t want = static_cast<size_t>(size);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, image + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            report_system_error(lines, "read()");
            int saved = errno;
            std::free(image);
            errno = saved;
            return nullptr;
        }
        got += static_cast<size_t>(n);
    }
    return image;
}

bool document_size_loads(uint64_t size, message_lines &lines)
{
    if (size % block_size != 0) {
        report_text(lines, "bad length, not multiple of 256\n");
        return false;
    }
    if (size == 0 || size > INT32_MAX) {
        if (size != 0)
            errno = ENOMEM;
        report_system_error(lines, "malloc()");
        return false;
    }
    return true;
}

// The loader's conditions, in the order they are met: the file opens, its
// size passes document_size_loads, and it gives all its bytes.
bool load_document(const char *path, int64_t size, loaded_document &loaded, message_lines &lines)
{
    loaded = loaded_document{doc_image{nullptr, 0}, false, -1, 0};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_system_error(lines, "fopen()");
        return false;
    }
    // A status query gives no negative size; one would fail as too large.
    if (!document_size_loads(static_cast<uint64_t>(size), lines)) {
        close_keeping_errno(fd);
        return false;
    }
    const unsigned char *bytes = map_document(fd, size, loaded);
    bool mapped = bytes != nullptr;
    if (!mapped)
        bytes = read_document(fd, size, lines);
    if (bytes == nullptr) {
        close_keeping_errno(fd);
        return false;
    }
    close(fd);
    loaded.image = doc_image{bytes, static_cast<int32_t>(size)};
    loaded.mapped = mapped;
    return true;
}

void unload_document(loaded_document &loaded)
{
    if (loaded.image.bytes == nullptr)
        return;
    if (loaded.mapped) {
        unwatch_mapping(loaded.watch_slot);
        munmap(const_cast<unsigned char *>(loaded.image.bytes), static_cast<size_t>(loaded.image.size));
    } else {
        std::free(const_cast<unsigned char *>(loaded.image.bytes));
    }
    loaded.image = doc_image{nullptr, 0};
    loaded.mapped = false;
    loaded.watch_slot = -1;
    loaded.pages_lost = 0;
}

void report_image_lost(message_lines &lines)
{
    int saved = errno;
    errno = EIO;
    report_system_error(lines, "read()");
    report_system_error(lines, "mfill");
    errno = saved;
}
