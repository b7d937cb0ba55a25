// SPDX-License-Identifier: MIT
// What the checking build's twins of the shortcuts share with the engine:
// how far they read again. Their declarations are in shortcuts.h, the
// engine's one header.
#pragma once
#include <cstdint>

#include "shortcuts/shortcuts.h"

// Lists longer than this many entries are not read again: the plain reading
// of every answer must stay affordable. A failure among the first this many
// entries is still held against a walk that says the list passes.
constexpr int32_t checked_entries_cap = 1 << 18;

// The reading the engine was started over (shortcuts.cpp).
image_reading &engine_reading(shortcut_engine &engine);
