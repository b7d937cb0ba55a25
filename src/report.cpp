// SPDX-License-Identifier: MIT
// Messages on standard error and the end of a run.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void end_run(int status)
{
    std::exit(status);
}

void report_system_error(const char *label)
{
    int saved = errno;
    // One formatted write, so that the line reaches an unbuffered stderr in
    // one piece even when many runs share it.
    std::fprintf(stderr, "%s: %s\n", label, std::strerror(saved));
    errno = saved;
}

void report_text(const char *text)
{
    int saved = errno;
    std::fputs(text, stderr);
    errno = saved;
}
