// SPDX-License-Identifier: MIT
// The converter's body, which the program's main and the benchmarks' plain
// converter share: the command line, one conversion through the public
// interface, the page on standard output.
#pragma once
#include "xpstories.h"

// Called once on the conversion before it reads the document, so that a
// program built on the converter can change its settings; may be null.
using conversion_set_up = void (*)(xpstories_conversion *conversion);

// Checks the arguments, has the library convert the document, writes the
// page on standard output and any failure's message lines on standard
// error; the exit status.
int convert_from_command_line(int argc, char **argv, conversion_set_up set_up);
