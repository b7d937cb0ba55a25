// SPDX-License-Identifier: MIT
// What the library keeps from its public header: the settings that only
// the harnesses and benchmarks change.
#pragma once
#include <cstdint>

#include "xpstories.h"

// Lowers the most bytes that the stories of the conversion's runs may keep
// (a quarter of the machine's memory unless set; 0 restores that).
void set_conversion_storage_limit(xpstories_conversion *conversion, int64_t bytes);

// false: the conversion's scans read every entry of every list instead of
// taking the dry run's shortcuts; true, the default, takes them.
void set_conversion_shortcuts(xpstories_conversion *conversion, bool take_shortcuts);
