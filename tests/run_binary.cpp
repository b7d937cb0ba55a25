// SPDX-License-Identifier: MIT
// Child-process runner for the command-line tests.
#include "run_binary.h"

#include "doc_builder.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the converter in a forked child with its output sent to files, waits for it, then reads
// those files back into the result. Paths not given by the caller come from one folder, made on
// first use and removed at exit. Numbering the paths keeps repeated names apart.
static std::string temp_folder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/xpstories-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::string made = pattern;
        chmod(pattern, 0755);  // a child run as another user must reach its files
        // Static because the captureless exit handler must reach it, and built before that handler
        // is registered, so it is destroyed only after the handler has run.
        static std::string to_remove = made;
        std::atexit([] { std::system(("rm -rf '" + to_remove + "'").c_str()); });
        return made;
    }();
    return folder;
}

std::string temp_path(const std::string &name)
{
    static int serial = 0;
    return temp_folder() + "/" + std::to_string(serial++) + "-" + name;
}

run_result run_xpstories(const std::vector<std::string> &args, const run_options &options)
{
    std::string out_path = options.stdout_path.empty() ? temp_path("stdout") : options.stdout_path;
    std::string err_path = temp_path("stderr");
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(XPSTORIES_BIN));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Leaves by _exit, since exit would run the inherited handler and delete the parent's
        // folder.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (options.address_space != 0) {
            struct rlimit limit = {options.address_space, options.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(127);
        }
        if (options.cpu_seconds != 0) {
            // With 2 seconds, SIGXCPU comes at 2 and SIGKILL at 3 if the child survives it.
            struct rlimit limit = {options.cpu_seconds, options.cpu_seconds + 1};
            if (setrlimit(RLIMIT_CPU, &limit) != 0)
                _exit(127);
        }
        // The group goes first: once the user is dropped, setgid would be refused. The 0600 output
        // files are already open by now.
        if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) != child)
        throw std::runtime_error("waitpid failed");
    run_result r;
    // A child killed by SIGKILL (9) gives 137; a failed setup or exec gives 127.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = options.stdout_path.empty() ? read_file(out_path) : std::string();
    r.err = read_file(err_path);
    return r;
}
