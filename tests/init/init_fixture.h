// Shared pieces of the initialisation tests: writer-made CDB files and the stand-in drivers.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library_init.h"
#include "platform/dynlib.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace init_test {

// Writes to the system temp directory and returns the full path. Equal names give equal paths, and
// the caller removes the file.
inline std::string write_cdb(const cdbw::Cdb& cdb, const std::string& name) {
    std::string path = (std::filesystem::temp_directory_path() / name).string();
    EXPECT_TRUE(cdbw::WriteFile(path, cdbw::BuildFile(cdb)));
    return path;
}

inline cdbw::Cdb one_card_cdb(uint8_t type = 0, uint32_t port = 3, uint16_t mux = 1) {
    cdbw::Cdb cdb;
    cdbw::Card card;
    card.type = type;
    card.port = port;
    card.mux_mode = mux;
    // Each word holds two buffer sizes, low half first: 0x00200010 gives 0x10 and 0x20.
    card.local_sizes = {{0x00200010u, 0x00000008u}, {0x00040000u, 0x00010002u}};
    cdb.cards.push_back(card);
    cdbw::Ecu ecu;
    ecu.name = "MOTOR";
    ecu.signals = {cdbw::Signal{"RPM", {cdbw::SignalItem{}}}};
    cdb.ecus.push_back(ecu);
    return cdb;
}

// A variable of a stand-in driver library loaded beside this test.
template <typename T>
T* fake_variable(const char* library, const char* name) {
    // Null while that library is not loaded, so callers can also use the lookup to test for its
    // presence.
    DynLib lib = dynlib_find_loaded_beside(library, reinterpret_cast<const void*>(&SILoadCdb));
    return lib != nullptr ? static_cast<T*>(dynlib_symbol(lib, name)) : nullptr;
}

struct ErrorLog {
    // Static because the hook is a plain function pointer without context; entries outlive a test,
    // so clear both lists first.
    static inline std::vector<int> codes;
    static inline std::vector<std::string> texts;
    static void hook(int code, const char* text) {
        codes.push_back(code);
        // A null text is stored as empty, keeping codes and texts at matching positions.
        texts.emplace_back(text != nullptr ? text : "");
    }
};

}  // namespace init_test
