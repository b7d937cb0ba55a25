// SPDX-License-Identifier: MIT
// xpstories_plain: the converter with its dry runs reading every entry of
// every list instead of taking the shortcuts, the reference that the
// hostile benchmarks and the work-count tooling compare against.
#include "api/library.h"
#include "cli/converter.h"

static void read_every_entry(xpstories_conversion *conversion)
{
    set_conversion_shortcuts(conversion, false);
}

int main(int argc, char **argv)
{
    return convert_from_command_line(argc, argv, read_every_entry);
}
