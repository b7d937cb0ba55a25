// SPDX-License-Identifier: MIT
// The main chain walk, which claims the blocks no story may use before the
// header reader looks for stories.
#pragma once
#include "format/reading.h"

// Claims blocks 0 and 1 and every block of the main chain. false for a
// chain that leaves the document, has a segment length below 1 or repeats
// a segment, which the run reports as "bad xpress file\n".
bool walk_main_chain(image_reading &reading);
