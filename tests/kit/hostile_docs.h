// SPDX-License-Identifier: MIT
// Crafted documents that make a literal story scan slow, or that are built
// against the dry run's shortcuts, in either format version.
#pragma once
#include <string>
#include <vector>

#include "doc_builder.h"

// A generated document and the number of stories it is built to hold; -1
// when its main chain is rejected before any story is looked for.
struct hostile_doc {
    test_doc doc;
    int32_t stories;
};

struct hostile_family {
    const char *name;
    const char *what;
    hostile_doc (*make)(int version, int32_t blocks);
};

const std::vector<hostile_family> &hostile_families();

// The largest list size, in bytes, that the generators write (clipped to
// whole entries); 2^31 - 1 unless lowered. Tests lower it so that reading
// every entry of a looping document stays short: the shapes keep their
// laps, only fewer of them, and the longest nests shrink to fit.
extern uint32_t hostile_list_limit;

// Whether a family (both versions) or one version of it ("name.v3") was
// asked for: ONLY is a name, a name with its version, "all" or nullptr.
bool family_wanted(const char *only, const std::string &family, const std::string &versioned);

// Writes the family's document of kib KiB to path in a child process of
// its own, so that the caller stays small and the peak memory of the
// converter it starts next (which counts what a fork shares before exec)
// is the converter's own.
void write_family_doc(const hostile_family &f, int version, int32_t kib, const std::string &path);
