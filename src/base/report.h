// SPDX-License-Identifier: MIT
// The message lines of a failed run, which the caller of the library gets
// back, exactly as the program writes them on standard error. Nothing here
// prints or ends anything.
#pragma once
#include <cstddef>

// The lines, and the errno of the last system-error report in them.
struct message_lines {
    char text[512];
    size_t length;
    int system_error;
};

// Empties lines.
void clear_lines(message_lines &lines);

// Adds "label: <text of errno>\n" and leaves errno as it was, so that two
// reports in a row carry the same text.
void report_system_error(message_lines &lines, const char *label);

// Adds a fixed message as it stands.
void report_text(message_lines &lines, const char *text);
