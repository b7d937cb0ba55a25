// SPDX-License-Identifier: MIT
// Message lines kept for the caller.
#include "base/report.h"

#include <cerrno>
#include <cstring>

void clear_lines(message_lines &lines)
{
    lines.text[0] = '\0';
    lines.length = 0;
    lines.system_error = 0;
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

void report_system_error(message_lines &lines, const char *label)
{
    int saved = errno;
    char room[128];
    keep_text(lines, label);
    keep_text(lines, ": ");
    keep_text(lines, strerror_r(saved, room, sizeof room));
    keep_text(lines, "\n");
    lines.system_error = saved;
    errno = saved;
}

void report_text(message_lines &lines, const char *text)
{
    int saved = errno;
    keep_text(lines, text);
    errno = saved;
}
