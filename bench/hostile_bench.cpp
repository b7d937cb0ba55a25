// SPDX-License-Identifier: MIT
// Converts each hostile family, in version 3 and in version 4, at doubling
// sizes and prints wall time, peak memory and the growth from each size to
// the next.
//   hostile_bench XPSTORIES WORK-FOLDER [MAX-MIB [SECONDS-CAP [FAMILY [KILL-SECONDS [GAP-SECONDS]]]]]
// FAMILY is a family's name (both versions), a name with its version
// ("claims-chain.v3") or "all". A family stops growing after a run that
// takes longer than SECONDS-CAP; a run is stopped at KILL-SECONDS (by
// default the cap). GAP-SECONDS of idleness before each run let the host
// take back the memory freed by the run before.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostile_docs.h"

namespace {

struct measurement {
    double seconds;
    double peak_mib;
    int status;
};

measurement convert(const char *binary, int version, const std::string &doc, double kill_seconds)
{
    const char *option = version == 3 ? "-v3" : "-v4";
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(binary, binary, option, doc.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // A run past the limit is stopped there: the literal scan of a hostile
    // document can take hours.
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kill_seconds) {
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            break;
        }
        usleep(1000);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return measurement{seconds, static_cast<double>(usage.ru_maxrss) / 1024.0,
                       WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: hostile_bench XPSTORIES WORK-FOLDER [MAX-MIB [SECONDS-CAP [FAMILY [KILL-SECONDS "
                   "[GAP-SECONDS]]]]]\n",
                   stderr);
        return 2;
    }
    const char *binary = argv[1];
    std::string folder = argv[2];
    int32_t max_mib = argc > 3 ? std::atoi(argv[3]) : 64;
    double cap = argc > 4 ? std::atof(argv[4]) : 10.0;
    const char *only = argc > 5 ? argv[5] : nullptr;
    double kill_seconds = argc > 6 ? std::atof(argv[6]) : cap;
    double gap = argc > 7 ? std::atof(argv[7]) : 0.0;

    std::printf("%-24s %9s %10s %9s %7s %6s\n", "family", "size", "seconds", "peak MiB", "growth", "status");
    for (const hostile_family &f : hostile_families()) {
        for (int version : {3, 4}) {
            std::string name = std::string(f.name) + ".v" + std::to_string(version);
            if (!family_wanted(only, f.name, name))
                continue;
            double previous = 0;
            for (int32_t kib = 256; kib <= max_mib * 1024; kib *= 2) {
                std::string path = folder + "/" + name + ".xpb";
                write_family_doc(f, version, kib, path);
                if (gap > 0)
                    usleep(static_cast<useconds_t>(gap * 1e6));
                measurement m = convert(binary, version, path, kill_seconds);
                std::remove(path.c_str());
                char growth[16] = "";
                if (previous > 0)
                    std::snprintf(growth, sizeof growth, "x%.2f", m.seconds / previous);
                if (m.status == 128 + SIGKILL) {
                    std::printf("%-24s %6d KiB    > %.0f s (stopped)\n", name.c_str(), kib, kill_seconds);
                    break;
                }
                std::printf("%-24s %6d KiB %10.4f %9.1f %7s %6d\n", name.c_str(), kib, m.seconds, m.peak_mib, growth,
                            m.status);
                std::fflush(stdout);
                previous = m.seconds;
                if (m.seconds > cap)
                    break;
            }
        }
    }
    return 0;
}
