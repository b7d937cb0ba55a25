// SPDX-License-Identifier: MIT
// Advice to the system about memory: fresh ranges about to be filled, and
// ranges that are no longer used; and the size of the system's pages.
#pragma once
#include <cstddef>

// The system's page size in bytes, asked of the system once (4096 when it
// does not say); after the first call, safe in a signal handler.
size_t system_page_bytes();

// Faults in the whole pages of a range about to be filled with one call,
// instead of one fault for each page as it is first written. Advice
// only: a kernel that does not know it refuses, and errno is left as it was.
void populate_fresh_memory(void *p, size_t bytes);

// Hands the whole pages of a range that is no longer used back to the system.
void release_memory(void *p, size_t bytes);
