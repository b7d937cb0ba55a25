// SPDX-License-Identifier: MIT
// The command-line driver and the document loader: checks the arguments,
// loads the whole document, and runs the stages in their fixed order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "blocks.h"
#include "memory.h"
#include "report.h"
#include "run.h"
#include "shortcuts.h"

static void write_usage()
{
    report_text("<prog> [-v3|-v4] <XPress file>\n");
    report_text("    -v3 : if you have a version 3 file\n");
    report_text("    -v4 : if it is a version 4 file\n");
}

static int32_t choose_version(const char *option)
{
    int32_t version = -1;
    if (std::strcmp(option, "-v3") == 0)
        version = 3;
    if (std::strcmp(option, "-v4") == 0)
        version = 4;
    return version;
}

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
// On failure it has written its own report and holds nothing.
static unsigned char *load_document(const char *path, int64_t size)
{
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        report_system_error("fopen()");
        return nullptr;
    }
    if (size % block_size != 0) {
        report_text("bad length, not multiple of 256\n");
        close_keeping_errno(file);
        return nullptr;
    }
    unsigned char *image = allocate_image(size);
    if (image == nullptr) {
        report_system_error("malloc()");
        close_keeping_errno(file);
        return nullptr;
    }
    size_t want = static_cast<size_t>(size);
    if (std::fread(image, 1, want, file) != want) {
        report_system_error("read()");
        close_keeping_errno(file);
        free_keeping_errno(image);
        return nullptr;
    }
    std::fclose(file);
    return image;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        write_usage();
        return 1;
    }
    int32_t version = choose_version(argv[1]);
    if (version == -1) {
        write_usage();
        return 1;
    }
    struct stat file_status;
    if (stat(argv[2], &file_status) != 0)
        return 1;
    int64_t size = file_status.st_size;
    unsigned char *bytes = load_document(argv[2], size);
    if (bytes == nullptr) {
        report_system_error("mfill");
        return 1;
    }
    doc_image image{bytes, static_cast<int32_t>(size)};
    if (!start_run(image, version))
        return 1;
#ifdef XPSTORIES_READ_EVERY_RECORD
    dry_run_shortcuts = 0;
#endif
    int status = convert(image);
    std::free(bytes);
    return status;
}
