// A process without the test seams, as the 16-bit tester's is: it loads Mirrox.dll from the
// folder above its own and asks for the far text of service 1280. Exit status: 0 when the
// service stored 0 (no 16-bit global memory here), 1 when it stored an address, 2 when the
// library or its export is missing, 3 when the service failed.
#include <windows.h>

#include <cstdint>
#include <cstring>

int main() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return 2;
    for (int up = 0; up < 2; ++up) {
        char* slash = std::strrchr(path, '\\');
        if (slash == nullptr) return 2;
        *slash = '\0';
    }
    if (std::strlen(path) + 12 >= sizeof path) return 2;
    std::strcat(path, "\\Mirrox.dll");
    HMODULE lib = LoadLibraryA(path);
    if (lib == nullptr) return 2;
    using ServiceFn = int (*)(int, int, int, ...);
    auto service = reinterpret_cast<ServiceFn>(reinterpret_cast<void*>(GetProcAddress(lib, "SIService")));
    if (service == nullptr) return 2;
    uint32_t far_text = 0xFFFFFFFFu;
    if (service(0, 1, 1280, &far_text) != 0) return 3;
    return far_text == 0 ? 0 : 1;
}
