// Mirrox.so loaded by path, with its exports, and a CDB of the format it reads.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "tests/support/cdb_temp_dir.h"
#include "tests/support/motor_cdb.h"
#include "tests/support/trace_capture.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace mirrox {

using InitFn = int (*)(uint32_t*, int, const char*, const char*);
using SignalFn = int (*)(int, int, const void*, const void*, uint8_t*, uint16_t*, const uint8_t*, uint16_t);
using ServiceFn = int (*)(int, int, int, ...);
using ErrorHookFn = SIErrorOutputFn (*)(SIErrorOutputFn);
using VoidFn = void (*)();

constexpr uint32_t kOlderFormat = 485;

inline std::vector<int>& errors() {
    static std::vector<int> e;
    return e;
}
inline void record_error(int code, const char*) { errors().push_back(code); }

struct Library {
    DynLib lib = nullptr;
    InitFn init = nullptr;
    SignalFn signal = nullptr;
    ServiceFn service = nullptr;
    VoidFn nt_begin = nullptr;
    VoidFn nt_end = nullptr;

    // The library keeps blocks for the life of the process: it stays loaded until the end.
    void load() {
        lib = dynlib_load_path(bin_path("Mirrox.so").c_str());
        ASSERT_NE(lib, nullptr) << dynlib_last_error();
        init = reinterpret_cast<InitFn>(dynlib_symbol(lib, "SIInitialise"));
        signal = reinterpret_cast<SignalFn>(dynlib_symbol(lib, "SISignal"));
        service = reinterpret_cast<ServiceFn>(dynlib_symbol(lib, "SIService"));
        nt_begin = reinterpret_cast<VoidFn>(dynlib_symbol(lib, "SINTBegin"));
        nt_end = reinterpret_cast<VoidFn>(dynlib_symbol(lib, "SINTEnd"));
        auto set_error = reinterpret_cast<ErrorHookFn>(dynlib_symbol(lib, "SISetErrorOutputFn"));
        ASSERT_TRUE(init && signal && service && nt_begin && nt_end && set_error);
        set_error(record_error);
    }

    // A service that stores a text pointer where its first argument points.
    std::string text_of(int code, int index = 0) const {
        const char* t = nullptr;
        if (service(index, 1, code, &t) != 0 || t == nullptr) return "(none)";
        return t;
    }

    // A signal by ECU and signal name, continued until it ends.
    int run_signal(int index, const char* ecu, const char* name, std::vector<uint8_t>* answer) const {
        uint8_t buf[64] = {};
        uint16_t len = sizeof buf;
        int rc = signal(index, 1, ecu, name, buf, &len, nullptr, 0);
        for (int i = 0; rc > 0 && i < 100000; ++i) rc = signal(index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        answer->assign(buf, buf + (len < sizeof buf ? len : sizeof buf));
        return rc;
    }
};

struct TempDir : CdbTempDir {
    TempDir() : CdbTempDir("qorn-mirrox-test-") {}
    std::string write(const std::string& name, const cdbw::Cdb& c) const { return write_cdb(name, c); }
};

inline cdbw::Cdb older_cdb(std::initializer_list<const char*> signals = {"Rpm"}) {
    cdbw::Cdb c = motor_cdb_with(signals);
    c.version = kOlderFormat;
    return c;
}

}  // namespace mirrox
