// Window cells that do not act as memory: the page that holds them is protected, so that each
// access of this process faults; the fault handler serves the rule and lets the access run as
// one single step (the trap flag), after which the page is protected again.
#include "platform/device.h"

#include <atomic>
#include <cstring>

#if defined(__linux__) && defined(__x86_64__)
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxCells = 64;
constexpr greg_t kTrapFlag = 0x100;
constexpr greg_t kWriteFault = 2;  // page-fault error code: the access was a write

struct CellRule {
    uint8_t* page = nullptr;  // stays set after the rule ends: a late fault only unprotects
    size_t page_length = 0;
    uint8_t* cells = nullptr;
    size_t length = 0;
    bool drop = false;
    uint8_t values[kMaxCells] = {};
    size_t count = 0;
    std::atomic<size_t> next{0};
};

CellRule g_rule;
std::atomic<bool> g_on{false};
struct sigaction g_prev_segv, g_prev_trap;
bool g_installed = false;

struct Step {
    bool running;
    bool restore;
    uint8_t kept[kMaxCells];
};
thread_local Step t_step;

void chain(const struct sigaction& prev, int sig, siginfo_t* info, void* context) {
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
        if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
        // The access runs again and meets the default action.
        sigaction(sig, &prev, nullptr);
        return;
    }
    prev.sa_handler(sig);
}

bool in_page(const uint8_t* at) {
    return g_rule.page != nullptr && at >= g_rule.page && at < g_rule.page + g_rule.page_length;
}

void on_fault(int sig, siginfo_t* info, void* context) {
    auto* at = static_cast<uint8_t*>(info->si_addr);
    if (!in_page(at)) return chain(g_prev_segv, sig, info, context);
    mprotect(g_rule.page, g_rule.page_length, PROT_READ | PROT_WRITE);
    if (!g_on.load()) return;
    auto* uc = static_cast<ucontext_t*>(context);
    bool write = (uc->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0;
    if (write && g_rule.drop && at >= g_rule.cells && at < g_rule.cells + g_rule.length) {
        std::memcpy(t_step.kept, g_rule.cells, g_rule.length);
        t_step.restore = true;
    }
    if (!write && g_rule.count > 0 && at == g_rule.cells) {
        size_t i = g_rule.next.fetch_add(1);
        *g_rule.cells = g_rule.values[i < g_rule.count ? i : g_rule.count - 1];
    }
    t_step.running = true;
    uc->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void on_step(int sig, siginfo_t* info, void* context) {
    if (!t_step.running) return chain(g_prev_trap, sig, info, context);
    t_step.running = false;
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    if (t_step.restore) {
        std::memcpy(g_rule.cells, t_step.kept, g_rule.length);
        t_step.restore = false;
    }
    if (g_on.load()) mprotect(g_rule.page, g_rule.page_length, PROT_NONE);
}

bool install() {
    if (g_installed) return true;
    struct sigaction fault {}, step{};
    fault.sa_sigaction = on_fault;
    fault.sa_flags = SA_SIGINFO;
    sigemptyset(&fault.sa_mask);
    step.sa_sigaction = on_step;
    step.sa_flags = SA_SIGINFO;
    sigemptyset(&step.sa_mask);
    if (sigaction(SIGSEGV, &fault, &g_prev_segv) != 0) return false;
    if (sigaction(SIGTRAP, &step, &g_prev_trap) != 0) {
        sigaction(SIGSEGV, &g_prev_segv, nullptr);
        return false;
    }
    g_installed = true;
    return true;
}

bool arm(DeviceWindow* w, size_t offset, size_t length, bool drop, const uint8_t* values, size_t count) {
    uint8_t* data = device_window_data(w);
    size_t size = device_window_size(w);
    if (data == nullptr || length == 0 || length > kMaxCells || count > kMaxCells || offset > size ||
        length > size - offset || g_on.load() || !install())
        return false;
    auto page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto base = reinterpret_cast<uintptr_t>(data + offset) & ~(uintptr_t{page_size} - 1);
    // The rule's cells stay inside one page.
    if (reinterpret_cast<uintptr_t>(data + offset + length - 1) >= base + page_size) return false;
    g_rule.page = reinterpret_cast<uint8_t*>(base);
    g_rule.page_length = page_size;
    g_rule.cells = data + offset;
    g_rule.length = length;
    g_rule.drop = drop;
    g_rule.count = count;
    if (count > 0) std::memcpy(g_rule.values, values, count);
    g_rule.next.store(0);
    g_on.store(true);
    return mprotect(g_rule.page, g_rule.page_length, PROT_NONE) == 0;
}

}  // namespace

bool device_window_script_reads(DeviceWindow* w, size_t offset, const uint8_t* values, size_t count) {
    if (values == nullptr || count == 0) return false;
    return arm(w, offset, 1, false, values, count);
}

bool device_window_drop_writes(DeviceWindow* w, size_t offset, size_t length) {
    return arm(w, offset, length, true, nullptr, 0);
}

void device_window_plain(DeviceWindow* w) {
    if (!g_on.load() || device_window_data(w) == nullptr) return;
    g_on.store(false);
    mprotect(g_rule.page, g_rule.page_length, PROT_READ | PROT_WRITE);
}

#else

bool device_window_script_reads(DeviceWindow*, size_t, const uint8_t*, size_t) { return false; }
bool device_window_drop_writes(DeviceWindow*, size_t, size_t) { return false; }
void device_window_plain(DeviceWindow*) {}

#endif
