// SPDX-License-Identifier: MIT
// Loading the document: its bytes read in one request into one allocation.
#include "load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "memory.h"
#include "report.h"

// Closing and releasing must not disturb errno: the caller's report follows.
static void close_keeping_errno(std::FILE *file)
{
    int saved = errno;
    std::fclose(file);
    errno = saved;
}

static void free_keeping_errno(void *p)
{
    int saved = errno;
    std::free(p);
    errno = saved;
}

// Images from this size on are faulted in by one call before the read,
// instead of one fault per 4 KiB page during it.
constexpr int64_t populated_image_floor = int64_t{4} << 20;

// The image must have a signed 32-bit size; a larger one is an allocation
// that cannot be made, reported as the heap reports one.
static unsigned char *allocate_image(int64_t size)
{
    if (size == 0)
        return nullptr;
    if (size > INT32_MAX) {
        errno = ENOMEM;
        return nullptr;
    }
    void *image = std::malloc(static_cast<size_t>(size));
    if (image != nullptr && size >= populated_image_floor)
        populate_fresh_memory(image, static_cast<size_t>(size));
    return static_cast<unsigned char *>(image);
}

// Reads exactly size bytes, the size the status query gave, in one request.
bool load_document(const char *path, int64_t size, loaded_document &loaded)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        report_system_error("fopen()");
        return false;
    }
    if (size % block_size != 0) {
        report_text("bad length, not multiple of 256\n");
        close_keeping_errno(file);
        return false;
    }
    unsigned char *image = allocate_image(size);
    if (image == nullptr) {
        report_system_error("malloc()");
        close_keeping_errno(file);
        return false;
    }
    size_t want = static_cast<size_t>(size);
    if (std::fread(image, 1, want, file) != want) {
        report_system_error("read()");
        close_keeping_errno(file);
        free_keeping_errno(image);
        return false;
    }
    std::fclose(file);
    loaded = loaded_document{doc_image{image, static_cast<int32_t>(size)}};
    return true;
}

void unload_document(loaded_document &loaded)
{
    std::free(const_cast<unsigned char *>(loaded.image.bytes));
    loaded.image = doc_image{nullptr, 0};
}
