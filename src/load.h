// SPDX-License-Identifier: MIT
// The document loader: the file at a path read whole into one allocation.
#pragma once
#include <cstdint>

#include "blocks.h"

struct loaded_document {
    doc_image image;
};

// Loads the document at path, whose size the status query gave. On
// failure it has written its own report (the label of the step that
// failed) and returns false.
bool load_document(const char *path, int64_t size, loaded_document &loaded);

// Gives the image's memory back.
void unload_document(loaded_document &loaded);
