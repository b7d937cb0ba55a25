// SPDX-License-Identifier: MIT
// Messages and the ends of a run. Every stage reports and ends through
// these, so that the library can keep the lines for its caller and take
// control back in one place.
#pragma once
#include <cstddef>

// A conversion's message lines, exactly as the program writes them on
// standard error, and the errno of the last system-error report.
struct message_lines {
    char text[512];
    size_t length;
    int system_error;
};

// Where the reports go from now on: into lines, or, with nullptr, straight
// to standard error as the stages' own tests expect.
void report_into(message_lines *lines);

// Empties lines.
void clear_lines(message_lines &lines);

// Ends the run: back to the library's entry when a conversion is under way,
// else the process ends through the normal exit path.
[[noreturn]] void end_run(int status);

// Reports "label: <text of errno>\n" and leaves errno as it was, so that two
// reports in a row carry the same text.
void report_system_error(const char *label);

// Reports a fixed message as it stands.
void report_text(const char *text);
