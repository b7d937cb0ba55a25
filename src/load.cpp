// SPDX-License-Identifier: MIT
// Loading the document: a regular file is mapped read-only with its pages
// populated, so that no fresh memory is needed for it; anything else is read
// into one allocation. A mapped file that shrinks under the run costs the
// run its pages, never the process.
#include "load.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "memory.h"
#include "report.h"

volatile sig_atomic_t image_pages_lost = 0;

// The mapping's whole pages, which the bus-error handler may replace. Set
// before the handler is installed and cleared after it is taken away.
static uintptr_t mapped_start = 0;
static uintptr_t mapped_end = 0;
static uintptr_t mapped_page_size = 4096;

static void close_keeping_errno(int fd)
{
    int saved = errno;
    close(fd);
    errno = saved;
}

// A bus error inside the mapping means the file lost the page: zero pages
// take the place of the faulting page and every page after it, so that the
// read resumes, and the run learns of it through image_pages_lost. Any other
// bus error takes the default action, which ends the process. mmap and
// signal are single system calls on Linux, safe to make in a handler.
static void on_bus_error(int, siginfo_t *info, void *)
{
    int saved = errno;
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (info->si_code > 0 && at >= mapped_start && at < mapped_end) {
        uintptr_t page = at & ~(mapped_page_size - 1);
        void *zeros = mmap(reinterpret_cast<void *>(page), mapped_end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            image_pages_lost = 1;
            errno = saved;
            return;
        }
    }
    signal(SIGBUS, SIG_DFL);
    // A fault repeats on return and is then fatal; a sent signal is sent again.
    if (info->si_code <= 0)
        raise(SIGBUS);
    errno = saved;
}

static void watch_mapping(const void *p, int64_t size)
{
    long page = sysconf(_SC_PAGESIZE);
    mapped_page_size = page > 0 ? static_cast<uintptr_t>(page) : 4096;
    mapped_start = reinterpret_cast<uintptr_t>(p);
    mapped_end = mapped_start + (static_cast<uintptr_t>(size) + mapped_page_size - 1) / mapped_page_size * mapped_page_size;
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

// A regular file's pages, read-only and populated from the page cache in
// one call; nullptr when the file is of another kind or cannot be mapped,
// errno then as it was.
static const unsigned char *map_document(int fd, int64_t size)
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
    watch_mapping(p, size);
    return static_cast<const unsigned char *>(p);
}

// Images from this size on are faulted in by one call before the read,
// instead of one fault per 4 KiB page during it.
constexpr int64_t populated_image_floor = int64_t{4} << 20;

// Reads exactly size bytes into a fresh allocation, or reports the step
// that failed and holds nothing.
static unsigned char *read_document(int fd, int64_t size)
{
    auto *image = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size)));
    if (image == nullptr) {
        report_system_error("malloc()");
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
            report_system_error("read()");
            int saved = errno;
            std::free(image);
            errno = saved;
            return nullptr;
        }
        got += static_cast<size_t>(n);
    }
    return image;
}

// The loader's conditions, in the order they are met: the file opens, its
// size is a whole number of blocks, it is not empty and below 2^31 bytes
// (a larger one is an allocation that cannot be made, reported as the heap
// reports one), and it gives all its bytes.
bool load_document(const char *path, int64_t size, loaded_document &loaded)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_system_error("fopen()");
        return false;
    }
    if (size % block_size != 0) {
        report_text("bad length, not multiple of 256\n");
        close_keeping_errno(fd);
        return false;
    }
    if (size == 0 || size > INT32_MAX) {
        if (size != 0)
            errno = ENOMEM;
        report_system_error("malloc()");
        close_keeping_errno(fd);
        return false;
    }
    const unsigned char *bytes = map_document(fd, size);
    bool mapped = bytes != nullptr;
    if (!mapped)
        bytes = read_document(fd, size);
    if (bytes == nullptr) {
        close_keeping_errno(fd);
        return false;
    }
    close(fd);
    loaded = loaded_document{doc_image{bytes, static_cast<int32_t>(size)}, mapped};
    return true;
}

void unload_document(loaded_document &loaded)
{
    if (loaded.mapped) {
        signal(SIGBUS, SIG_DFL);
        mapped_start = 0;
        mapped_end = 0;
        munmap(const_cast<unsigned char *>(loaded.image.bytes), static_cast<size_t>(loaded.image.size));
    } else {
        std::free(const_cast<unsigned char *>(loaded.image.bytes));
    }
    loaded.image = doc_image{nullptr, 0};
    image_pages_lost = 0;
}

void end_if_image_lost()
{
    if (image_pages_lost == 0)
        return;
    errno = EIO;
    report_system_error("read()");
    report_system_error("mfill");
    end_run(1);
}
