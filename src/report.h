// SPDX-License-Identifier: MIT
// Messages on standard error and the ends of a run. Every stage reports and
// exits through these, so a test or fuzz build can take control in one place.
#pragma once

// Ends the process through the normal exit path, which flushes the streams.
[[noreturn]] void end_run(int status);

// Writes "label: <text of errno>\n" to standard error and leaves errno as it
// was, so that two reports in a row carry the same text.
void report_system_error(const char *label);

// Writes a fixed message to standard error as it stands.
void report_text(const char *text);
