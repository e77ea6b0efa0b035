#include "platform/process.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/common/process_os.h"
#include "platform/posix/process_ref.h"
#include "platform/seams.h"
#include "platform/wait.h"

extern char** environ;

namespace {

constexpr char kDefaultShell[] = "/bin/sh";
// What ends the program word of a line for the interpreter.
constexpr char kWordEnd[] = " \t\n;&|<>()";
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
constexpr size_t kCommLength = 15;  // the kernel keeps this much of an image name
constexpr int kNotFound = 127, kNotExecutable = 126;
constexpr int kConsoleSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// How long a kill waits for the processes it ended to be gone.
constexpr uint32_t kKillWaitMs = 5000;

ConsoleHandler g_console_handler = nullptr;
sigset_t g_console_waited;  // the console signals the process did not inherit as ignored

void console_set(sigset_t* set) {
    sigemptyset(set);
    for (int s : kConsoleSignals) sigaddset(set, s);
}

ConsoleEvent event_of(int sig) {
    switch (sig) {
        case SIGINT: return ConsoleEvent::CtrlC;
        case SIGQUIT: return ConsoleEvent::CtrlBreak;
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
        if (handled && (e == ConsoleEvent::CtrlC || e == ConsoleEvent::CtrlBreak)) continue;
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

// Whether the program word of a command line (its first word, without the quotes around it)
// names a path, which the interpreter runs without a search. A line that begins with a
// variable's assignment has its program word further on: it is not taken.
bool names_a_path(const char* line) {
    line += std::strspn(line, " \t\n");
    if (*line == '"' || *line == '\'') {
        const char* close = std::strchr(line + 1, *line);
        return close != nullptr && std::memchr(line + 1, '/', static_cast<size_t>(close - line - 1)) != nullptr;
    }
    const size_t word = std::strcspn(line, kWordEnd);
    const size_t name = std::strspn(line, kNameChars);
    if (name > 0 && name < word && line[name] == '=' && std::isdigit(static_cast<unsigned char>(line[0])) == 0)
        return false;
    return std::memchr(line, '/', word) != nullptr;
}

// The system's process handle calls, which a test can make fail.
long handle_open(int pid) {
    if (const PlatformSeams* s = platform_seams(); s != nullptr && s->process_handle_errno.load() != 0) {
        errno = s->process_handle_errno.load();
        return -1;
    }
#ifdef SYS_pidfd_open
    return syscall(SYS_pidfd_open, pid, 0);
#else
    errno = ENOSYS;
    return -1;
#endif
}

int handle_poll(pollfd* p) {
    if (PlatformSeams* s = platform_seams(); s != nullptr && seams_take_failure(s->process_poll_interrupts)) {
        errno = EINTR;
        return -1;
    }
    return poll(p, 1, 0);
}

}  // namespace

bool process_os_same_image(const char* comm, const char* image) {
    // Image names compare without regard to case; the kernel keeps only the first characters.
    if (std::strlen(image) <= kCommLength) return strcasecmp(comm, image) == 0;
    return std::strlen(comm) == kCommLength && strncasecmp(comm, image, kCommLength) == 0;
}

int shell_run(const char* command_line) {
    const char* line = command_line != nullptr ? command_line : "";
    const char* shell = std::getenv("QORN_SHELL");
    if (shell == nullptr || *shell == '\0') {
        // The system's interpreter looks a program word without a '/' up along the command
        // search path; the program is run only by its own path, so such a line is not run,
        // with the interpreter's answer for a command it cannot find.
        if (!names_a_path(line)) return kNotFound;
        shell = kDefaultShell;
    }
    // A path, never searched for: a relative one would name a file of the current folder.
    if (shell[0] != '/') return kShellNotRun;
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
    char* argv[] = {const_cast<char*>(shell), dash_c, const_cast<char*>(line), nullptr};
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

bool process_ref_open(int pid, ProcessRef* ref) {
    *ref = ProcessRef{pid, -1};
    if (pid <= 0) return false;
    const long fd = handle_open(pid);
    if (fd >= 0) {
        ref->fd = static_cast<int>(fd);
        return true;
    }
    // Only "no such process" says that it is gone. Any other refusal (a kernel without the
    // call, a filter that answers EPERM, no handle left) leaves the number, as on a kernel
    // without process handles.
    if (errno == ESRCH) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

bool process_ref_kill(const ProcessRef* ref) {
#ifdef SYS_pidfd_send_signal
    if (ref->fd >= 0) return syscall(SYS_pidfd_send_signal, ref->fd, SIGKILL, nullptr, 0) == 0;
#endif
    return ::kill(ref->pid, SIGKILL) == 0;
}

bool process_ref_ended(const ProcessRef* ref) {
    if (ref->fd >= 0) {
        // The handle turns readable when the process ends; an interrupted look is taken again.
        pollfd p{ref->fd, POLLIN, 0};
        int ready = 0;
        do ready = handle_poll(&p);
        while (ready < 0 && errno == EINTR);
        if (ready == 0) return false;
        if (ready > 0 && (p.revents & POLLIN) != 0) return true;
        // The handle cannot be polled: the process list answers instead.
    }
    char comm[32];
    char state = 0;
    return !read_stat(ref->pid, comm, sizeof comm, &state) || state == 'Z' || state == 'X';
}

void process_ref_close(ProcessRef* ref) {
    if (ref->fd >= 0) close(ref->fd);
    ref->fd = -1;
}

int image_kill_run(const ImageKill* kill_request) {
    if (kill_request == nullptr || kill_request->image[0] == '\0') return 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    const auto self = static_cast<uint32_t>(getpid());
    std::vector<ProcessRef> ended;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = pid_of(e->d_name);
        // Held first: what is read below then describes the process the kill reaches, or the
        // kill fails because that one has ended (its number may have been given again).
        ProcessRef ref{};
        if (pid == 0 || !process_ref_open(pid, &ref)) continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
        struct stat st{};
        char comm[32];
        char state = 0;
        const bool listed = stat(path, &st) == 0 && read_stat(pid, comm, sizeof comm, &state);
        const ListedProcess p{static_cast<uint32_t>(pid), static_cast<uint32_t>(st.st_uid), comm, state == 'Z'};
        if (!listed || !image_kill_selects(kill_request, p, self) || !process_ref_kill(&ref)) {
            process_ref_close(&ref);
            continue;
        }
        ended.push_back(ref);
    }
    closedir(proc);
    // The processes are gone (or at least no longer run) when this returns.
    IdleWait w{};
    const uint32_t start = clock_ms();
    for (ProcessRef& ref : ended) {
        while (!process_ref_ended(&ref) && clock_ms() - start < kKillWaitMs) wait_idle(&w);
        process_ref_close(&ref);
    }
    return static_cast<int>(ended.size());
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
