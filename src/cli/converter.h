// SPDX-License-Identifier: MIT
// The program (src/cli/): the converter, a client of the public interface
// include/xpstories.h and of nothing else in src/. main.cpp is its main;
// this is its body (the command line, one conversion, the page on
// standard output), which the benchmarks' plain converter
// (bench/plain_main.cpp) shares, with a set-up hook of its own.
#pragma once
#include "xpstories.h"

// Called once on the conversion before it reads the document, so that a
// program built on the converter can change its settings; may be null.
using conversion_set_up = void (*)(xpstories_conversion *conversion);

// Checks the arguments, has the library convert the document, writes the
// page on standard output and any failure's message lines on standard
// error; the exit status.
int convert_from_command_line(int argc, char **argv, conversion_set_up set_up);
