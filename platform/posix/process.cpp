#include "platform/process.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/wait.h"

extern char** environ;

namespace {

constexpr char kDefaultShell[] = "/bin/sh";
constexpr size_t kCommLength = 15;  // the kernel keeps this much of an image name
constexpr int kNotFound = 127, kNotExecutable = 126;
constexpr int kConsoleSignals[] = {SIGHUP, SIGINT, SIGTERM};
// How long a kill waits for the processes it ended to be gone, and for how many of them.
constexpr uint32_t kKillWaitMs = 5000;
constexpr int kKillWaitPids = 64;

ConsoleHandler g_console_handler = nullptr;
sigset_t g_console_waited;  // the console signals the process did not inherit as ignored

void console_set(sigset_t* set) {
    sigemptyset(set);
    for (int s : kConsoleSignals) sigaddset(set, s);
}

ConsoleEvent event_of(int sig) {
    switch (sig) {
        case SIGINT: return ConsoleEvent::CtrlC;
        case SIGHUP: return ConsoleEvent::Close;  // the terminal went away
        default: return ConsoleEvent::Shutdown;
    }
}

// The console signals arrive here, on a thread of their own, and never interrupt the others.
void* console_thread(void*) {
    for (;;) {
        int sig = 0;
        if (sigwait(&g_console_waited, &sig) != 0) continue;
        const ConsoleEvent e = event_of(sig);
        const bool handled = g_console_handler != nullptr && g_console_handler(e);
        if (handled && e == ConsoleEvent::CtrlC) continue;
        // Ends the process as the signal would have.
        std::fflush(nullptr);
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(128 + sig);
    }
    return nullptr;
}

// "<pid>" folder of /proc: the pid, else 0.
pid_t pid_of(const char* name) {
    char* end = nullptr;
    long v = std::strtol(name, &end, 10);
    return (end != name && *end == '\0' && v > 0) ? static_cast<pid_t>(v) : 0;
}

// Image name and state of a process from /proc/<pid>/stat: "pid (comm) S ...".
bool read_stat(pid_t pid, char* comm, size_t comm_size, char* state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char* open = std::strchr(buf, '(');
    const char* close = std::strrchr(buf, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' || close[2] == '\0') return false;
    size_t len = static_cast<size_t>(close - open - 1);
    if (len >= comm_size) len = comm_size - 1;
    std::memcpy(comm, open + 1, len);
    comm[len] = '\0';
    *state = close[2];
    return true;
}

bool same_image(const char* comm, const char* image) {
    // Image names compare without regard to case; the kernel keeps only the first characters.
    if (std::strlen(image) <= kCommLength) return strcasecmp(comm, image) == 0;
    return std::strlen(comm) == kCommLength && strncasecmp(comm, image, kCommLength) == 0;
}

}  // namespace

int shell_run(const char* command_line) {
    const char* shell = std::getenv("QORN_SHELL");
    if (shell == nullptr || *shell == '\0') shell = kDefaultShell;
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return kShellNotRun;
    // The command gets the ordinary signal set-up, whatever this process blocks or handles.
    sigset_t none, console;
    sigemptyset(&none);
    console_set(&console);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &console);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char dash_c[] = "-c";
    char* argv[] = {const_cast<char*>(shell), dash_c, const_cast<char*>(command_line != nullptr ? command_line : ""),
                    nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, shell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return kShellNotRun;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kShellNotRun;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kShellNotRun;
}

bool shell_command_missing(int status) { return status == kNotFound || status == kNotExecutable; }

ImageKill image_kill_build(const char* image_name) {
    ImageKill k{};
    if (image_name != nullptr) std::snprintf(k.image, sizeof k.image, "%s", image_name);
    k.owner = static_cast<uint32_t>(getuid());
    return k;
}

namespace {

// Still running: neither gone nor a zombie.
bool running(pid_t pid) {
    char comm[32];
    char state = 0;
    return read_stat(pid, comm, sizeof comm, &state) && state != 'Z' && state != 'X';
}

}  // namespace

int image_kill_run(const ImageKill* kill_request) {
    if (kill_request == nullptr || kill_request->image[0] == '\0') return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    const pid_t self = getpid();
    int ended = 0;
    pid_t waited[kKillWaitPids];
    while (dirent* e = readdir(proc)) {
        const pid_t pid = pid_of(e->d_name);
        if (pid == 0 || pid == self) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
        struct stat st{};
        if (stat(path, &st) != 0 || st.st_uid != kill_request->owner) continue;
        char comm[32];
        char state = 0;
        if (!read_stat(pid, comm, sizeof comm, &state) || state == 'Z') continue;
        if (!same_image(comm, kill_request->image)) continue;
        if (::kill(pid, SIGKILL) != 0) continue;
        if (ended < kKillWaitPids) waited[ended] = pid;
        ++ended;
    }
    closedir(proc);
    // The processes are gone (or at least no longer run) when this returns.
    IdleWait w{};
    const uint32_t start = clock_ms();
    for (int i = 0; i < ended && i < kKillWaitPids; ++i) {
        while (running(waited[i]) && clock_ms() - start < kKillWaitMs) wait_idle(&w);
    }
    return ended;
}

bool console_handler_install(ConsoleHandler handler) {
    g_console_handler = handler;
    // A signal the starter chose to ignore (nohup) stays ignored.
    sigemptyset(&g_console_waited);
    for (int s : kConsoleSignals) {
        struct sigaction old{};
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaddset(&g_console_waited, s);
    }
    if (pthread_sigmask(SIG_BLOCK, &g_console_waited, nullptr) != 0) return false;
    pthread_t t;
    if (pthread_create(&t, nullptr, console_thread, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &g_console_waited, nullptr);
        return false;
    }
    pthread_detach(t);
    return true;
}
