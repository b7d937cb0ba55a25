// SPDX-License-Identifier: MIT
// Runs the built converter as a child process and collects what it wrote.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status;  // the exit status, or 128 + the signal that ended it
};

struct run_options {
    std::string stdout_path;     // write standard output here instead of capturing it
    uint64_t address_space = 0;  // RLIMIT_AS for the child, 0 for none
    uint64_t cpu_seconds = 0;    // RLIMIT_CPU for the child (it ends by SIGXCPU or SIGKILL), 0 for none
    bool as_nobody = false;      // when root, run the child as user and group 65534
};

run_result run_xpstories(const std::vector<std::string> &args, const run_options &options = {});

// A fresh path in a private temporary folder, removed with the folder at exit.
std::string temp_path(const std::string &name);
