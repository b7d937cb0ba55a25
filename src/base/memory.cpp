// SPDX-License-Identifier: MIT
// Advice to the system about fresh memory and memory no longer used, given
// on whole pages only.
#include "base/memory.h"

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

// The whole 4 KiB pages inside a range, which madvise takes; none may be.
static bool inner_pages(void *p, size_t bytes, void *&first, size_t &length)
{
    constexpr uintptr_t page = 4096;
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
