// SPDX-License-Identifier: MIT
// Advice to the system about memory: fresh ranges about to be filled, and
// ranges that are no longer used.
#pragma once
#include <cstddef>

// Asks for huge pages on the whole pages of a range about to be filled,
// and for all of them to be faulted in at once. Advice only: a kernel that
// knows neither refuses, and errno is left as it was.
void advise_fresh_memory(void *p, size_t bytes);

// Hands the whole pages of a range that is no longer used back to the system.
void release_memory(void *p, size_t bytes);
