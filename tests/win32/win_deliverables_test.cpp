// The deliverables as a Windows program sees them: their export tables (names, and ordinals
// where callers may bind by number) and their version resources.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "platform/file_version.h"
#include "tests/win32/win_paths.h"

namespace {

struct Export {
    const char* name;
    int ordinal;  // 0: bound by name only
};

struct Deliverable {
    const char* file;
    const char* module;  // the name the export table carries
    uint16_t version[4];
    std::vector<Export> exports;
};

const std::vector<Deliverable>& deliverables() {
    static const std::vector<Deliverable> all = {
#include "win_expected.inc"
    };
    return all;
}

// The export directory of a loaded module: its module name and its exported names.
struct ExportTable {
    std::string module;
    std::set<std::string> names;
};

ExportTable export_table(HMODULE m) {
    ExportTable t;
    auto* base = reinterpret_cast<const unsigned char*>(m);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& d = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (d.VirtualAddress == 0) return t;
    auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + d.VirtualAddress);
    t.module = reinterpret_cast<const char*>(base + dir->Name);
    auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
    for (DWORD i = 0; i < dir->NumberOfNames; ++i) t.names.insert(reinterpret_cast<const char*>(base + names[i]));
    return t;
}

TEST(WinDeliverables, ExportExactlyTheirTablesWithTheirOrdinals) {
    ASSERT_EQ(deliverables().size(), 6u);
    for (const Deliverable& d : deliverables()) {
        SCOPED_TRACE(d.file);
        // Mapped as data-less image: no DllMain runs, nothing is resolved.
        HMODULE m = LoadLibraryExA((bin_dir() + "\\" + d.file).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(m, nullptr);
        ExportTable t = export_table(m);
        EXPECT_EQ(t.module, d.module);
        std::set<std::string> expected;
        for (const Export& e : d.exports) {
            expected.insert(e.name);
            FARPROC by_name = GetProcAddress(m, e.name);
            EXPECT_NE(by_name, nullptr) << e.name;
            if (e.ordinal != 0) {
                EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(e.ordinal)), by_name) << e.name << " @" << e.ordinal;
            }
        }
        EXPECT_EQ(t.names, expected);
        FreeLibrary(m);
    }
}

// The stand-ins of the outside libraries sit beside the drivers under the names the drivers
// load them by.
TEST(WinDeliverables, StandInsBesideTheDriversCarryTheirWindowsNames) {
    HMODULE vci = LoadLibraryA((bin_dir() + "\\QornVCI.dll").c_str());
    ASSERT_NE(vci, nullptr);
    const void* anchor = reinterpret_cast<const void*>(GetProcAddress(vci, "SlaveVCIBoot"));
    for (const char* name : {"ToolkitAPIDll.dll", "ioSecPic.DLL", "ioPmPic.DLL"}) {
        DynLib lib = dynlib_load_beside(name, anchor);
        EXPECT_NE(lib, nullptr) << name << ": " << dynlib_last_error();
        if (lib != nullptr) dynlib_release(lib);
    }
    FreeLibrary(vci);
}

// The Ventrosil driver's ordinals as its callers bind them, written out here (not taken from the
// list the build writes the export table from): a change of that list must show here.
TEST(WinDeliverables, VentrosilOrdinalsStandInTheirFixedOrder) {
    const char* const order[] = {"SlaveVCIBoot",   "SlaveVCIWrite",  "SlaveVCIRead",    "SlaveVCIIoctl",
                                 "DovelPrintfArg", "DovelPromptArg", "DovelPrintfInit", "SlaveVCIReboot"};
    HMODULE m = LoadLibraryExA((bin_dir() + "\\QornVCI.dll").c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(m, nullptr);
    for (int i = 0; i < 8; ++i) {
        FARPROC by_name = GetProcAddress(m, order[i]);
        ASSERT_NE(by_name, nullptr) << order[i];
        EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(i + 1)), by_name) << order[i] << " @" << i + 1;
    }
    FreeLibrary(m);
}

TEST(WinDeliverables, CarryTheirFileVersions) {
    for (const Deliverable& d : deliverables()) {
        FileVersion v{};
        ASSERT_EQ(file_version_read((bin_dir() + "\\" + d.file).c_str(), &v), 0) << d.file;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(v.part[k], d.version[k]) << d.file << " part " << k;
    }
    FileVersion v{};
    ASSERT_EQ(file_version_read((bin_dir() + "\\QornLaunch.exe").c_str(), &v), 0);
    EXPECT_EQ(v.part[0], 1);
}

// The launcher is a 64-bit program (PE32+ for x86-64) beside the 32-bit libraries as well.
TEST(WinDeliverables, TheLauncherIsA64BitProgram) {
    std::ifstream f(bin_dir() + "\\QornLaunch.exe", std::ios::binary);
    ASSERT_TRUE(f);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GE(b.size(), 0x40u);
    uint32_t nt = 0;
    std::memcpy(&nt, &b[0x3C], sizeof nt);
    ASSERT_LE(uint64_t(nt) + 26, b.size());
    EXPECT_EQ(std::memcmp(&b[nt], "PE\0\0", 4), 0);
    uint16_t machine = 0, magic = 0;
    std::memcpy(&machine, &b[nt + 4], sizeof machine);
    std::memcpy(&magic, &b[nt + 24], sizeof magic);
    EXPECT_EQ(machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_EQ(magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
}

}  // namespace
