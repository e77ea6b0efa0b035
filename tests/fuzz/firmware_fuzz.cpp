// libFuzzer target: the firmware container readers on one file. Input: a length byte n, n
// bytes of entry name, then the file (trailer or GPD form). Every reader runs on it: the
// trailer reader in its three modes, the GPD entry finder, the segmented loader and its
// segment readers, and the flash list of a CDB read both ways the drivers read it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "shared/cdb_flash_list.h"
#include "shared/firmware_container.h"

namespace {
std::string g_path;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    g_path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorn-firmware-fuzz-" +
             std::to_string(std::random_device{}()) + ".gpd";
    std::atexit([] { std::remove(g_path.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t n = data[0] % 32;
    if (n > size - 1) n = size - 1;
    std::string name(reinterpret_cast<const char*>(data + 1), n);
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 1 + n, 1, size - 1 - n, f);
    std::fclose(f);

    for (int mode : {FW_MODE_TEST, FW_MODE_VERSION, FW_MODE_LOAD, FW_MODE_LOAD}) {
        void* image = nullptr;
        int rc = SIReadSlaveFirmwareTable(mode, g_path.c_str(), name.c_str(), &image);
        if (mode == FW_MODE_LOAD && rc == FW_OK) {
            // A second load into the same pointer frees the first block.
            SIReadSlaveFirmwareTable(mode, g_path.c_str(), name.c_str(), &image);
            std::free(image);
        } else if (image != nullptr) {
            __builtin_trap();
        }
    }
    SIReadSlaveFirmwareTable(FW_MODE_TEST, g_path.c_str(), nullptr, nullptr);

    std::FILE* entry = nullptr;
    if (FindGpdEntry(g_path.c_str(), name.c_str(), &entry) == 0) std::fclose(entry);
    else if (entry != nullptr) __builtin_trap();

    GpdFirmware fw = nullptr;
    if (ReadGpdFirmware(g_path.c_str(), name.c_str(), &fw) == 0) {
        volatile uint32_t sum = GpdImageVersion(fw[0]);
        uint16_t count = GpdImageSegmentCount(fw[0]);
        for (uint16_t i = 1; i <= count; ++i) {
            const uint8_t* seg = fw[i];
            uint16_t len = GpdSegmentLength(seg);
            sum = sum + GpdSegmentAddress(seg);
            const uint8_t* bytes = GpdSegmentData(seg);
            for (uint32_t k = 0; k < uint32_t{len} + 2; ++k) sum = sum + bytes[k];
        }
        FreeGpdFirmware(&fw);
        if (fw != nullptr) __builtin_trap();
    } else if (fw != nullptr) {
        __builtin_trap();
    }

    for (bool inside : {true, false}) {
        std::FILE* cdb = std::fopen(g_path.c_str(), "rb");
        if (cdb == nullptr) break;
        CdbFlashList list;
        CdbFlashFault fault = CdbFlashListRead(cdb, inside, &list);
        std::fclose(cdb);
        char text[160];
        CdbFlashFaultText(fault, list, text, sizeof text);
        if (fault != CdbFlashFault::None) {
            if (list.entries != nullptr) __builtin_trap();
            continue;
        }
        if (list.entries == nullptr || list.memory_entry < 0 || list.memory_entry >= list.count) __builtin_trap();
        for (uint16_t i = 0; i < list.count; ++i) {
            const CdbFlashEntry& e = list.entries[i];
            // Every entry a driver is handed lies inside the file (or, read leniently, is empty).
            if (e.length != 0 && uint64_t{e.offset} + e.length > list.file_size) __builtin_trap();
        }
        delete[] list.entries;
    }
    return 0;
}
