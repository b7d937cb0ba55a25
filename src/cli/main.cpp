// SPDX-License-Identifier: MIT
// The converter: xpstories -v3|-v4 FILE writes the document's page on
// standard output.
#include "cli/converter.h"

int main(int argc, char **argv)
{
    return convert_from_command_line(argc, argv, nullptr);
}
