// Stub command interpreter for the launcher tests, called as `stub_shell -c line`:
// - appends "<line> alive=<0|1>" to the file $STUB_LOG (alive: whether the subsystem process
//   whose pid the file $STUB_WATCH holds still runs) and prints "stub: <line>";
// - writes its command search path ($PATH) to the file $STUB_PATH_LOG;
// - starts $STUB_SPAWN ("program pidfile") in the background and waits for its pid file;
// - sends the signal $STUB_SIGNAL (a kill(1) name) to its parent, the launcher, and gives it
//   300 ms to act;
// - exits with $STUB_EXIT (default 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Field `n` (1-based) of /proc/<pid>/stat after the image name.
std::string stat_field(const std::string& pid, int n) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    for (int i = 0; i < n && rest >> field; ++i) {
    }
    return field;
}

bool alive(const std::string& pid) {
    const std::string state = pid.empty() ? "" : stat_field(pid, 1);
    return !state.empty() && state != "Z";
}

bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string line = argc >= 3 ? argv[2] : "";
    const std::string watch = env("STUB_WATCH");
    const bool watched_alive = !watch.empty() && alive(read_file(watch));
    if (const std::string log = env("STUB_LOG"); !log.empty()) {
        std::ofstream(log, std::ios::app) << argv[1] << " " << line << " alive=" << watched_alive << "\n";
    }
    if (const std::string log = env("STUB_PATH_LOG"); !log.empty()) std::ofstream(log) << env("PATH");
    std::printf("stub: %s\n", line.c_str());
    std::fflush(stdout);
    if (const std::string spawn = env("STUB_SPAWN"); !spawn.empty()) {
        const std::string pidfile = spawn.substr(spawn.find(' ') + 1);
        if (std::system((spawn + " &").c_str()) != 0 || !wait_for_file(pidfile)) return 3;
    }
    if (const std::string sig = env("STUB_SIGNAL"); !sig.empty()) {
        if (std::system(("kill -" + sig + " " + stat_field("self", 2)).c_str()) != 0) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::string code = env("STUB_EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
