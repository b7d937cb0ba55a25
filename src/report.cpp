// SPDX-License-Identifier: MIT
// Messages kept for the caller, or written on standard error, and the end
// of a run.
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library.h"

static message_lines *kept_lines = nullptr;

void report_into(message_lines *lines)
{
    kept_lines = lines;
}

void clear_lines(message_lines &lines)
{
    lines.text[0] = '\0';
    lines.length = 0;
    lines.system_error = 0;
}

void end_run(int status)
{
    if (run_can_be_left())
        leave_run();
    std::exit(status);
}

// Lines longer than the room left are cut; no label or system text comes
// near it.
static void keep_text(message_lines &lines, const char *text)
{
    size_t room = sizeof lines.text - 1 - lines.length;
    size_t n = std::strlen(text);
    if (n > room)
        n = room;
    std::memcpy(lines.text + lines.length, text, n);
    lines.length += n;
    lines.text[lines.length] = '\0';
}

void report_system_error(const char *label)
{
    int saved = errno;
    if (kept_lines != nullptr) {
        keep_text(*kept_lines, label);
        keep_text(*kept_lines, ": ");
        char room[128];
        keep_text(*kept_lines, strerror_r(saved, room, sizeof room));
        keep_text(*kept_lines, "\n");
        kept_lines->system_error = saved;
    } else {
        // One formatted write, so that the line reaches an unbuffered
        // stderr in one piece even when many runs share it.
        std::fprintf(stderr, "%s: %s\n", label, std::strerror(saved));
    }
    errno = saved;
}

void report_text(const char *text)
{
    int saved = errno;
    if (kept_lines != nullptr)
        keep_text(*kept_lines, text);
    else
        std::fputs(text, stderr);
    errno = saved;
}
