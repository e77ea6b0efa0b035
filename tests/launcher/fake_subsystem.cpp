// Stand-in 16-bit subsystem process (built as "ntvdm.exe"): writes its pid to the file named by
// its argument and runs until it is ended, at most 60 s.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string pid = std::filesystem::read_symlink("/proc/self").string();
    const std::string path = argv[1];
    std::ofstream(path + ".tmp") << pid;
    std::filesystem::rename(path + ".tmp", path);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
}
