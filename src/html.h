// SPDX-License-Identifier: MIT
// The HTML 3.2 page writer and the Mac OS Roman to Unicode table.
#pragma once
#include <cstddef>
#include <cstdint>

// Code points of the bytes 0x80 to 0xFF, indexed by byte - 0x80.
extern const uint32_t mac_roman_to_unicode[128];

// Writes the page frame and every story of the story table, in order,
// handing the page to standard output's stream in blocks of 64 KiB.
void write_html();

// Takes the page's pieces in order, then a piece of length 0 at its end; 0
// when it took them. The public interface's sink has this form.
using page_sink = int (*)(void *user, const void *bytes, size_t length);

// Writes the page as write_html does, to sink; false once sink has refused
// a piece, after which no more are offered.
bool write_html_to(page_sink sink, void *user);

// Writes story index's characters, then its separator "\n<hr>\n".
void write_story(int32_t index);

// Writes the converted form of the low byte of code, one putc a byte.
void emit_char(int code);

// Flushes standard output; false when the stream has failed at any point.
bool flush_page();
