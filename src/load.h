// SPDX-License-Identifier: MIT
// The document loader: a regular file mapped read-only, anything else read
// into one allocation, and what a run does when a mapped file shrinks.
#pragma once
#include <csignal>
#include <cstdint>

#include "blocks.h"

// How the image came to be: mapped from its file, or read into memory.
struct loaded_document {
    doc_image image;
    bool mapped;
};

// Loads the document at path, whose size the status query gave. A regular
// file is mapped; a pipe, a device, or a file that cannot be mapped is read
// in one request into one allocation. On failure it has written its own
// report (the label of the step that failed) and returns false.
bool load_document(const char *path, int64_t size, loaded_document &loaded);

// Gives the image's memory back; the program leaves that to its exit.
void unload_document(loaded_document &loaded);

// Set once pages of the mapped image have been lost because its file
// shrank during the run: what the run read there since was zeros.
extern volatile sig_atomic_t image_pages_lost;

// When pages of the image were lost, ends the run as a short read does:
// "read(): " and "mfill: " with the text of EIO, and status 1.
void end_if_image_lost();
