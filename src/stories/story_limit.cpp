// SPDX-License-Identifier: MIT
// The story storage's limit: a quarter of the machine's memory unless the
// caller sets another. Its accounting (reserve_storage) is inline in
// storage_internal.h.
#include <climits>
#include <unistd.h>

#include "base/memory.h"
#include "stories/story_table.h"

int64_t machine_story_storage_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    int64_t limit = INT64_MAX;
    if (pages > 0)
        limit = int64_t{pages} / 4 * static_cast<int64_t>(system_page_bytes());
    return limit;
}
