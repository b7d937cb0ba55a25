// SPDX-License-Identifier: MIT
// The command-line driver: checks the arguments, has the document loaded,
// and runs the stages in their fixed order.
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "load.h"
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
    loaded_document document{};
    if (!load_document(argv[2], file_status.st_size, document)) {
        report_system_error("mfill");
        return 1;
    }
    if (!start_run(document.image, version))
        return 1;
#ifdef XPSTORIES_READ_EVERY_RECORD
    dry_run_shortcuts = 0;
#endif
    // The image is left to the process's exit, which lets it go at once.
    return convert(document.image);
}
