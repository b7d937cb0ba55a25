// SPDX-License-Identifier: MIT
// The bus-error guard. Reading a mapped file that another process shrinks
// raises SIGBUS at the first page past its new end; the guard's handler,
// installed in front of any other at each mapping, puts zero pages there
// so that the read goes on, and sets the run's flag, so that the run ends
// with the short-read report instead of the process ending. Faults outside
// the watched mappings go on to the handler that was there before.
#pragma once
#include <csignal>
#include <cstdint>

// Watches the mapping of size bytes at p, whose lost pages set *lost to 1;
// *lost must stay where it is until the mapping is unwatched. The slot of
// the mapping, or -1 when all 256 are taken (the document is then read
// instead of mapped).
int32_t watch_mapping(const void *p, int64_t size, volatile sig_atomic_t *lost);

// Ends the watch of slot, before its mapping is unmapped.
void unwatch_mapping(int32_t slot);
