// SPDX-License-Identifier: MIT
// Converts each hostile family under every address-space limit from the
// document's size plus 16 MiB up to the most the run ever maps, a MiB
// apart, and checks that each run gives the page it gives with no limit,
// or ends with a memory report, in at most twice its time with no limit
// plus 0.2 s.
//   limits_sweep XPSTORIES WORK-FOLDER [JOBS [FAMILY [SIZES-KIB [FROM-MIB [STEP-KIB]]]]]
// JOBS runs go at once (4 by default); FAMILY is a family's name (both
// versions), a name with its version or "all"; SIZES-KIB is a list such
// as "1024,8192" (the default); the sweep starts FROM-MIB (16) above the
// document's size and goes up STEP-KIB (1024) at a time. Runs that the
// dynamic loader cannot start (limits of a few MiB) are counted apart.
// Exits 1 when a run breaks the bound.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hostile_docs.h"

namespace {

constexpr uint64_t mib = uint64_t{1} << 20;

struct run_outcome {
    double seconds;
    int status;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_whole(const std::string &path)
{
    std::string text;
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    std::fclose(f);
    return text;
}

double now_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A run under way: its process, where its output goes, when it started.
struct slot {
    pid_t child;
    double started;
    uint64_t limit;
    std::string out_path;
    std::string err_path;
};

pid_t start_child(const char *binary, int version, const std::string &doc, uint64_t limit, const slot &s)
{
    const char *option = version == 3 ? "-v3" : "-v4";
    pid_t child = fork();
    if (child == 0) {
        int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (limit > 0) {
            struct rlimit r = {limit, limit};
            setrlimit(RLIMIT_AS, &r);
        }
        execl(binary, binary, option, doc.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return child;
}

int status_of(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_outcome finish(const slot &s, int status, double ended)
{
    return run_outcome{ended - s.started, status_of(status), read_whole(s.out_path), read_whole(s.err_path)};
}

// One run with no limit, alone.
run_outcome run_alone(const char *binary, int version, const std::string &doc, const std::string &folder)
{
    slot s{0, now_seconds(), 0, folder + "/alone.out", folder + "/alone.err"};
    s.child = start_child(binary, version, doc, 0, s);
    int status = 0;
    waitpid(s.child, &status, 0);
    return finish(s, status, now_seconds());
}

// The most address space the run with no limit ever held (VmPeak), read
// when it is about to exit, under ptrace.
uint64_t peak_address_space(const char *binary, int version, const std::string &doc, const std::string &folder)
{
    const char *option = version == 3 ? "-v3" : "-v4";
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        execl(binary, binary, option, doc.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    (void)folder;
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    uint64_t peak = 0;
    for (;;) {
        if (waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::string text = read_whole("/proc/" + std::to_string(child) + "/status");
            size_t at = text.find("VmPeak:");
            if (at != std::string::npos)
                peak = std::strtoull(text.c_str() + at + 7, nullptr, 10) * 1024;
        } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            signal = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal)));
    }
    return peak;
}

// A memory report: lines "<call>: Cannot allocate memory" and nothing
// else, nothing on standard output, status 1. label: the calls, by "+".
bool is_memory_report(const run_outcome &r, std::string &label)
{
    const std::string tail = ": Cannot allocate memory";
    if (r.status != 1 || !r.out.empty() || r.err.empty())
        return false;
    label.clear();
    for (size_t at = 0; at < r.err.size();) {
        size_t end = r.err.find('\n', at);
        if (end == std::string::npos)
            return false;
        std::string line = r.err.substr(at, end - at);
        if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        label += (label.empty() ? "" : "+") + line.substr(0, line.size() - tail.size());
        at = end + 1;
    }
    return true;
}

// Below a few MiB the dynamic loader cannot map the C library: the
// program never starts.
bool never_started(const run_outcome &r)
{
    return r.status == 127 && r.out.empty() && r.err.find("error while loading shared libraries") != std::string::npos;
}

struct doc_result {
    int32_t runs;
    int32_t pages;
    int32_t reports;
    int32_t unstarted;
    int32_t broken;
    double worst_ratio;  // seconds / (2 * unlimited + 0.2)
    double worst_seconds;
    std::string labels;
};

void note_label(doc_result &d, const std::string &label)
{
    if (("," + d.labels + ",").find("," + label + ",") == std::string::npos)
        d.labels += d.labels.empty() ? label : "," + label;
}

// Every limit of the sweep for one document, `jobs` at a time.
doc_result sweep(const char *binary, int version, const std::string &doc, uint64_t doc_bytes,
                 const run_outcome &free_run, double bound, uint64_t from, uint64_t step, uint64_t top, int jobs,
                 const std::string &folder, std::string &first_break)
{
    doc_result d{0, 0, 0, 0, 0, 0.0, 0.0, ""};
    std::vector<uint64_t> limits;
    for (uint64_t limit = doc_bytes + from; limit <= top; limit += step)
        limits.push_back(limit);
    std::vector<slot> slots(static_cast<size_t>(jobs));
    for (size_t i = 0; i < slots.size(); i++) {
        slots[i].child = 0;
        slots[i].out_path = folder + "/run" + std::to_string(i) + ".out";
        slots[i].err_path = folder + "/run" + std::to_string(i) + ".err";
    }
    size_t next = 0;
    int running = 0;
    // A run is stopped well past its bound, so that a slow one is seen as
    // slow without holding the sweep for long.
    double kill_after = bound * 4 + 1.0;
    while (next < limits.size() || running > 0) {
        for (slot &s : slots) {
            if (s.child != 0 || next >= limits.size())
                continue;
            s.limit = limits[next++];
            s.started = now_seconds();
            s.child = start_child(binary, version, doc, s.limit, s);
            running++;
        }
        int status = 0;
        pid_t done = waitpid(-1, &status, WNOHANG);
        double t = now_seconds();
        if (done <= 0) {
            for (slot &s : slots)
                if (s.child != 0 && t - s.started > kill_after)
                    kill(s.child, SIGKILL);
            usleep(500);
            continue;
        }
        for (slot &s : slots) {
            if (s.child != done)
                continue;
            run_outcome r = finish(s, status, t);
            s.child = 0;
            running--;
            d.runs++;
            std::string label;
            bool same = r.status == free_run.status && r.out == free_run.out && r.err == free_run.err;
            bool report = !same && is_memory_report(r, label);
            bool unstarted = !same && !report && never_started(r);
            if (same)
                d.pages++;
            if (unstarted)
                d.unstarted++;
            if (report) {
                d.reports++;
                note_label(d, label);
            }
            double ratio = r.seconds / bound;
            if (ratio > d.worst_ratio) {
                d.worst_ratio = ratio;
                d.worst_seconds = r.seconds;
            }
            if ((!same && !report && !unstarted) || r.seconds > bound) {
                d.broken++;
                if (first_break.empty())
                    first_break = "limit " + std::to_string(s.limit / 1024) + " KiB: status " +
                                  std::to_string(r.status) + ", " + std::to_string(r.seconds) + " s, " +
                                  (same     ? "same page"
                                   : report ? "memory report"
                                            : "other output: " + r.err);
            }
        }
    }
    return d;
}

std::vector<int32_t> sizes_of(const char *list)
{
    std::vector<int32_t> sizes;
    for (const char *p = list; *p != '\0';) {
        char *end = nullptr;
        long kib = std::strtol(p, &end, 10);
        if (end == p)
            break;
        if (kib >= 256)
            sizes.push_back(static_cast<int32_t>(kib));
        p = *end == ',' ? end + 1 : end;
    }
    return sizes;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fputs("usage: limits_sweep XPSTORIES WORK-FOLDER [JOBS [FAMILY [SIZES-KIB [FROM-MIB [STEP-KIB]]]]]\n",
                   stderr);
        return 2;
    }
    const char *binary = argv[1];
    std::string folder = argv[2];
    int jobs = argc > 3 ? std::atoi(argv[3]) : 4;
    const char *only = argc > 4 ? argv[4] : nullptr;
    std::vector<int32_t> sizes = sizes_of(argc > 5 ? argv[5] : "1024,8192");
    uint64_t from = static_cast<uint64_t>(argc > 6 ? std::atoll(argv[6]) : 16) * mib;
    uint64_t step = static_cast<uint64_t>(argc > 7 ? std::atoll(argv[7]) : 1024) * 1024;
    if (step == 0)
        step = mib;
    if (jobs < 1)
        jobs = 1;

    std::printf("%-24s %9s %8s %9s %6s %6s %8s %8s %6s %7s %s\n", "family", "size", "free s", "top MiB", "runs",
                "pages", "reports", "unstart", "worst", "broken", "reports seen");
    int64_t total_runs = 0;
    int64_t total_broken = 0;
    double worst = 0;
    std::string worst_name;
    for (const hostile_family &f : hostile_families()) {
        for (int version : {3, 4}) {
            std::string name = std::string(f.name) + ".v" + std::to_string(version);
            if (!family_wanted(only, f.name, name))
                continue;
            for (int32_t kib : sizes) {
                std::string path = folder + "/" + name + ".xpb";
                write_family_doc(f, version, kib, path);
                uint64_t doc_bytes = uint64_t{static_cast<uint32_t>(kib)} * 1024;
                // The time with no limit: the fastest of three runs alone.
                run_outcome free_run = run_alone(binary, version, path, folder);
                for (int i = 0; i < 2; i++) {
                    run_outcome again = run_alone(binary, version, path, folder);
                    if (again.seconds < free_run.seconds)
                        free_run.seconds = again.seconds;
                }
                double bound = 2 * free_run.seconds + 0.2;
                // Past the most the run ever maps, every limit gives the run
                // with no limit; one MiB more is swept for good measure.
                uint64_t top = (peak_address_space(binary, version, path, folder) + mib - 1) / mib * mib + mib;
                std::string first_break;
                doc_result d = sweep(binary, version, path, doc_bytes, free_run, bound, from, step, top, jobs, folder,
                                     first_break);
                std::remove(path.c_str());
                std::printf("%-24s %5d KiB %8.4f %9llu %6d %6d %8d %8d %6.3f %7d %s\n", name.c_str(), kib,
                            free_run.seconds, static_cast<unsigned long long>(top / mib), d.runs, d.pages, d.reports,
                            d.unstarted, d.worst_ratio, d.broken, d.labels.c_str());
                if (!first_break.empty())
                    std::printf("    first break: %s\n", first_break.c_str());
                std::fflush(stdout);
                total_runs += d.runs;
                total_broken += d.broken;
                if (d.worst_ratio > worst) {
                    worst = d.worst_ratio;
                    worst_name = name + " " + std::to_string(kib) + " KiB";
                }
            }
        }
    }
    std::printf("runs %lld, broken %lld, worst time / (2 x free + 0.2 s) %.3f (%s)\n",
                static_cast<long long>(total_runs), static_cast<long long>(total_broken), worst, worst_name.c_str());
    return total_broken == 0 ? 0 : 1;
}
