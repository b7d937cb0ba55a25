// SPDX-License-Identifier: MIT
// The bus-error guard: the library's one process-wide handler and its table
// of the documents' live mappings, which puts zero pages over the pages a
// shrunk file lost and tells the run through its flag.
#include "load/bus_guard.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <sys/mman.h>

#include "base/memory.h"

// The one process-wide table of the library, because a signal's handler is
// process-wide: the mappings of the documents loaded by every conversion
// under way, each with the flag of its run. A slot is in use from when its
// end is set to when it is cleared; the handler reads only the slots whose
// end it sees set, and watch_mapping writes a slot's other fields before
// its end, as unwatch_mapping clears its end first.
constexpr int32_t watch_slots = 256;

struct watched_mapping {
    std::atomic<bool> taken;
    std::atomic<uintptr_t> start;
    std::atomic<uintptr_t> end;  // 0 while the slot is not in use
    std::atomic<volatile sig_atomic_t *> lost;
};

static watched_mapping watched[watch_slots];

// The action that bus errors not of the library's are handed on to. A
// mapped read that finds another handler in front of the library's puts
// the library's back and hands on to that one, so the action changes while
// the handler may be reading it: it is kept twice, and the handler reads
// the copy that the index names, which is written whole before the index
// moves to it.
static struct sigaction earlier_bus_actions[2];
static std::atomic<int> earlier_index{0};
static pthread_mutex_t front_lock = PTHREAD_MUTEX_INITIALIZER;

// What keeps two handlers that hand on to each other from doing so for
// ever: handing_on while this thread's bus error is with the earlier
// handler (which calling the library's again, directly or by a signal it
// lets through at once, is such a loop), and handed_back when that handler
// returned with the signal raised again for the one before it, which is
// the library's once it has been put back in front. Initial-exec storage,
// which the handler can reach without a call that might allocate.
[[gnu::tls_model("initial-exec")]] static thread_local volatile sig_atomic_t handing_on;
[[gnu::tls_model("initial-exec")]] static thread_local volatile sig_atomic_t handed_back;

// The default action, which ends the process: a fault repeats on return and
// is then fatal; a sent signal is sent again.
static void take_default_bus_action(const siginfo_t *info)
{
    signal(SIGBUS, SIG_DFL);
    if (info->si_code <= 0)
        raise(SIGBUS);
}

// A bus error that is none of the library's goes to the handler that was
// there before: its own function, or the default action, which ends the
// process (a fault repeats on return and is then fatal; a sent signal is
// sent again). An ignored bus error is ignored only when it was sent.
static void hand_on_bus_error(int signal_number, siginfo_t *info, void *context)
{
    const struct sigaction &earlier = earlier_bus_actions[earlier_index.load(std::memory_order_acquire)];
    if ((earlier.sa_flags & SA_SIGINFO) != 0 && earlier.sa_sigaction != nullptr) {
        earlier.sa_sigaction(signal_number, info, context);
        return;
    }
    if (earlier.sa_handler == SIG_IGN && info->si_code <= 0)
        return;
    if (earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN) {
        earlier.sa_handler(signal_number);
        return;
    }
    take_default_bus_action(info);
}

// A bus error inside a watched mapping means its file lost the page: zero
// pages take the place of the faulting page and every page after it, so
// that the read resumes, and the run learns of it through its flag. mmap
// and signal are single system calls on Linux, safe to make in a handler.
static void on_bus_error(int signal_number, siginfo_t *info, void *context)
{
    int saved = errno;
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (int32_t i = 0; info->si_code > 0 && i < watch_slots; i++) {
        uintptr_t end = watched[i].end.load(std::memory_order_acquire);
        uintptr_t start = watched[i].start.load(std::memory_order_relaxed);
        if (end == 0 || at < start || at >= end)
            continue;
        uintptr_t page = at & ~(static_cast<uintptr_t>(system_page_bytes()) - 1);
        void *zeros = mmap(reinterpret_cast<void *>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            *watched[i].lost.load(std::memory_order_relaxed) = 1;
            errno = saved;
            return;
        }
        break;
    }
    if (handing_on != 0 || (info->si_code <= 0 && handed_back != 0)) {
        handed_back = 0;
        take_default_bus_action(info);
        errno = saved;
        return;
    }
    handing_on = 1;
    hand_on_bus_error(signal_number, info, context);
    handing_on = 0;
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGBUS) == 1)
        handed_back = 1;
    errno = saved;
}

// Puts the library's handler in front at each mapping, handing on to the
// one found there: installed at the first, and again whenever a host has
// installed its own since (Python's faulthandler, a crash reporter), which
// would otherwise take the library's faults and end the process. It is
// never removed, for that would undo what was installed after it.
static void front_bus_handler()
{
    pthread_mutex_lock(&front_lock);
    struct sigaction now = {};
    if (sigaction(SIGBUS, nullptr, &now) == 0 &&
        ((now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != on_bus_error)) {
        int next = 1 - earlier_index.load(std::memory_order_relaxed);
        earlier_bus_actions[next] = now;
        earlier_index.store(next, std::memory_order_release);
        struct sigaction action = {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, nullptr);
    }
    pthread_mutex_unlock(&front_lock);
}

int32_t watch_mapping(const void *p, int64_t size, volatile sig_atomic_t *lost)
{
    // Asked before the handler is first installed, which reads it.
    uintptr_t page_bytes = system_page_bytes();
    front_bus_handler();
    for (int32_t i = 0; i < watch_slots; i++) {
        bool free_slot = false;
        if (!watched[i].taken.compare_exchange_strong(free_slot, true))
            continue;
        auto start = reinterpret_cast<uintptr_t>(p);
        uintptr_t whole = (static_cast<uintptr_t>(size) + page_bytes - 1) / page_bytes * page_bytes;
        watched[i].lost.store(lost, std::memory_order_relaxed);
        watched[i].start.store(start, std::memory_order_relaxed);
        watched[i].end.store(start + whole, std::memory_order_release);
        return i;
    }
    return -1;
}

void unwatch_mapping(int32_t slot)
{
    watched[slot].end.store(0, std::memory_order_release);
    watched[slot].taken.store(false, std::memory_order_release);
}
