// SPDX-License-Identifier: MIT
// The format version of the run, which fixes the layout of list entries.
#include "entries.h"

int32_t format_version = -1;
