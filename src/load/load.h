// SPDX-License-Identifier: MIT
// The document loader: a regular file mapped read-only, anything else read
// into one allocation, the size tests that a caller's bytes pass too, and
// what a run learns when a mapped file shrinks.
#pragma once
#include <csignal>
#include <cstdint>

#include "base/image.h"
#include "base/report.h"

// How the image came to be: mapped from its file, or read into memory.
// Once pages of a mapped image have been lost because its file shrank,
// pages_lost is 1: what the run read there since was zeros. It is a
// sig_atomic_t, not a bool, because the bus-error handler writes it,
// through its address: a loaded_document must stay where it is while its
// image is loaded.
struct loaded_document {
    doc_image image;
    bool mapped;
    int32_t watch_slot;  // the handler's slot for the mapping, -1 for none
    volatile sig_atomic_t pages_lost;
};

// The loader's tests on a document's size, in the order it makes them: a
// whole number of blocks, not empty, and below 2^31 bytes (a larger one is
// an allocation that cannot be made, reported as the heap reports one).
// false, with the line of the test it failed added to lines, when it fails
// one. The tests for a file and for a caller's bytes in memory alike.
bool document_size_loads(uint64_t size, message_lines &lines);

// Loads the document at path, whose size the status query gave. A regular
// file is mapped when one of the handler's slots is free; a pipe, a device,
// or a file that cannot be mapped is read in one request into one
// allocation. On failure it has added its own report to lines (the label
// of the step that failed) and returns false.
bool load_document(const char *path, int64_t size, loaded_document &loaded, message_lines &lines);

// Gives the image's memory back and its slot to the handler.
void unload_document(loaded_document &loaded);

// The report of a run whose image lost pages, as a short read's:
// "read(): " and "mfill: " with the text of EIO.
void report_image_lost(message_lines &lines);
