// SPDX-License-Identifier: MIT
// Advice to the system about fresh memory and memory no longer used, given
// on whole pages only.
#include "base/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

static size_t asked_page_bytes()
{
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Kept once asked, with no guard that needs the C++ run time (the static
// library links into C programs) and no lock: threads that ask at once
// store the same value. Once kept, reading it is one load, which the
// loader's bus-error handler may make.
static std::atomic<size_t> known_page_bytes{0};

size_t system_page_bytes()
{
    size_t bytes = known_page_bytes.load(std::memory_order_relaxed);
    if (bytes == 0) {
        bytes = asked_page_bytes();
        known_page_bytes.store(bytes, std::memory_order_relaxed);
    }
    return bytes;
}

// The whole pages inside a range, which madvise takes; none may be.
static bool inner_pages(void *p, size_t bytes, void *&first, size_t &length)
{
    const uintptr_t page = system_page_bytes();
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (end <= start)
        return false;
    first = reinterpret_cast<void *>(start);
    length = end - start;
    return true;
}

// Huge pages are not asked for. The host this runs on takes freed memory
// back in 2 MiB blocks a moment after it is freed, and a huge page must
// then be backed whole on its first touch: populating 512 MiB of them took
// 1.4 s after 10 s idle against 0.24 s back to back, while 4 KiB pages took
// 0.34-0.40 s in both regimes.
// One piece of advice on the whole pages of a range; errno is left as it was.
static void advise_pages(void *p, size_t bytes, int advice)
{
    void *first = nullptr;
    size_t length = 0;
    if (!inner_pages(p, bytes, first, length))
        return;
    int saved = errno;
    madvise(first, length, advice);
    errno = saved;
}

void populate_fresh_memory(void *p, size_t bytes)
{
    advise_pages(p, bytes, MADV_POPULATE_WRITE);
}

void release_memory(void *p, size_t bytes)
{
    advise_pages(p, bytes, MADV_DONTNEED);
}
