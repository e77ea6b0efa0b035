// Firmware containers for the Corvex boot, and a fixture that drives QornCorvex.so through
// its exports against the card simulator, with the controller stand-ins beside the driver.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/dynlib.h"
#include "platform/seams_control.h"
#include "shared/slave_io.h"
#include "sim/corvex/corvex_card_sim.h"
#include "tests/support/trace_capture.h"

namespace corvex_test {

using Bytes = std::vector<uint8_t>;

struct Segment {
    uint32_t address;
    Bytes data;
};

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A segmented image: 6-byte header with length 0, the 24-byte extended header, the segments.
inline Bytes Image(const std::vector<Segment>& segments) {
    Bytes data;
    for (const Segment& s : segments) {
        put32(data, s.address);
        put16(data, static_cast<uint32_t>(s.data.size()));
        data.insert(data.end(), s.data.begin(), s.data.end());
        put16(data, 0);
    }
    Bytes b;
    put16(b, 0);
    put32(b, 0);
    Bytes ext(24, 0);
    uint32_t n = static_cast<uint32_t>(data.size());
    std::memcpy(ext.data() + 2, &n, 4);
    ext[6] = 100;
    ext[12] = static_cast<uint8_t>(segments.size());
    ext[13] = static_cast<uint8_t>(segments.size() >> 8);
    b.insert(b.end(), ext.begin(), ext.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// A container in the trailer form holding the named images.
inline Bytes Container(const std::vector<std::pair<std::string, Bytes>>& entries) {
    Bytes out(4, 0);  // anything but "GPD" in front
    std::vector<uint32_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        out.insert(out.end(), e.second.begin(), e.second.end());
    }
    uint32_t table = static_cast<uint32_t>(out.size());
    const char sig[] = "SLAVE FIRMWARE TABLE";
    out.insert(out.end(), sig, sig + sizeof sig);
    put16(out, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        out.insert(out.end(), entries[i].first.begin(), entries[i].first.end());
        out.push_back(0);
        put32(out, offsets[i]);
    }
    put32(out, table);
    return out;
}

inline Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The loader goes to the window, each segment at the low 16 bits of its address (the first
// at 0x1000); the firmware, larger than the loader's ring, to card RAM.
inline std::vector<Segment> LoaderSegments() {
    return {{0x00011000, Pattern(64, 1)}, {0x1800, Pattern(6, 9)}, {0, {}}};
}
inline std::vector<size_t> LoaderWindowOffsets() { return {0x1000, 0x1800}; }
inline std::vector<Segment> FirmwareSegments() {
    return {{0x20000, Pattern(3000, 3)}, {0x30000, Pattern(7, 5)}, {0x40000, Pattern(200, 11)}, {0, {}}};
}

inline std::vector<std::pair<std::string, Bytes>> StandardEntries() {
    return {{"CORVEX_RAMLOAD", Image(LoaderSegments())}, {"CORVEX_QORN_CODE", Image(FirmwareSegments())}};
}

// Words the card should receive for a segment (odd lengths lose their last byte).
inline std::vector<uint16_t> Words(const Bytes& b) {
    std::vector<uint16_t> w;
    for (size_t i = 0; i + 1 < b.size(); i += 2) w.push_back(static_cast<uint16_t>(b[i] | b[i + 1] << 8));
    return w;
}

inline std::vector<std::string>& Printed() {
    static std::vector<std::string> lines;
    return lines;
}
inline int PrintHook(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    Printed().push_back(buf);
    return n;
}
inline bool PrintedHas(const std::string& part) {
    for (const auto& l : Printed())
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// Whether the simulator can make window cells act as registers (scripted reads, lost
// writes): not under the thread sanitizer, whose runtime performs the accesses.
inline bool TrappedCells() {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    DeviceWindow* w = device_window_create(4096);
    bool ok = device_window_drop_writes(w, 0, 1);
    device_window_plain(w);
    device_window_destroy(w);
    return ok;
#endif
}

using BootFn = int (*)(int, slave_io*);
using WriteFn = int (*)(int, const void*, int);
using ReadFn = int (*)(int, void*, int);
using IoctlFn = int (*)(int, int, ...);

struct Driver {
    BootFn boot, reboot;
    WriteFn write;
    ReadFn read;
    IoctlFn ioctl;
};

// QornCorvex.so, loaded once for the process (after the trace viewer of the test exists).
inline const Driver& LoadDriver() {
    static Driver d = [] {
        Driver out{};
        DynLib lib = dynlib_load_path(bin_path("QornCorvex.so").c_str());
        if (lib == nullptr) return out;
        out.boot = reinterpret_cast<BootFn>(dynlib_symbol(lib, "SlaveCorvexBoot"));
        out.reboot = reinterpret_cast<BootFn>(dynlib_symbol(lib, "SlaveCorvexReboot"));
        out.write = reinterpret_cast<WriteFn>(dynlib_symbol(lib, "SlaveCorvexWrite"));
        out.read = reinterpret_cast<ReadFn>(dynlib_symbol(lib, "SlaveCorvexRead"));
        out.ioctl = reinterpret_cast<IoctlFn>(dynlib_symbol(lib, "SlaveCorvexIoctl"));
        return out;
    }();
    return d;
}

inline TraceCapture& Trace() {
    static TraceCapture t;
    return t;
}

// The viewer's queue is short: a thread takes the lines as they come.
class TraceCollector {
public:
    void start() {
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (auto l = Trace().next(10)) {
                    std::lock_guard<std::mutex> g(mu_);
                    lines_.push_back(l->text);
                }
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Lines so far, after a moment for those on their way.
    std::vector<std::string> lines() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    void clear() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

class CorvexFixture : public ::testing::Test {
public:
    void SetUp() override {
        Trace();
        drv = LoadDriver();
        ASSERT_NE(drv.boot, nullptr) << dynlib_last_error();
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("corvex-test-" + std::to_string(rd()));
        ASSERT_TRUE(std::filesystem::create_directory(dir_));
        WriteFirmware(StandardEntries());
        ::setenv("QORN_SECPIC_SCRIPT", "user=Anna,serial=A1B2C3", 1);
        ::setenv("QORN_PMPIC_SCRIPT", "1=1500,8=1000,9=2000", 1);
        // Without a card the driver looks for the network multiplexer: here, where none is.
        ::setenv("QORN_CORVEX_ADDRESS", "127.77.0.1", 1);
        Printed().clear();
        Trace().drain(20);
        collector_.start();
        std::memset(&desc, 0, sizeof desc);
        desc.host_hook[0] = reinterpret_cast<intptr_t>(&PrintHook);
        desc.cdb_path = path_.c_str();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& l : Printed()) std::fprintf(stderr, "printed: %s", l.c_str());
        if (drv.ioctl != nullptr) drv.ioctl(0, SIOCLOSEB);
        sim.uninstall();
        collector_.stop();
        seams_clock_virtual(false);
        ::unsetenv("QORN_SECPIC_SCRIPT");
        ::unsetenv("QORN_PMPIC_SCRIPT");
        ::unsetenv("QORN_CORVEX_ADDRESS");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void WriteFirmware(const std::vector<std::pair<std::string, Bytes>>& entries) { WriteFile(Container(entries)); }
    void WriteFile(const Bytes& c) {
        path_ = (dir_ / "card.cdb").string();
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(c.data()), static_cast<long>(c.size()));
        desc.cdb_path = path_.c_str();
    }
    // Time-outs run on the virtual clock: a millisecond passes with each round of the card's
    // loop (and with each sleep of the driver), never with a mere poll.
    void VirtualTime() {
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(0);
        sim.tick = [] { seams_clock_advance(1); };
    }
    int Boot() { return drv.boot(0, &desc); }
    bool DeviceFree() {
        DeviceHandle h = device_open("\\\\.\\brekv0", false);
        if (h == kNoDevice) return false;
        device_close(h);
        return true;
    }

    std::vector<std::string> TraceLines() { return collector_.lines(); }
    // On the virtual clock the device print may stop waiting before the controller thread
    // is through; what reads the controllers afterwards waits for the thread's last line.
    bool WaitControllerThread() {
        for (int i = 0; i < 100; ++i) {
            auto l = TraceLines();
            if (std::find(l.begin(), l.end(), std::string("Corvex DLL thread done\n")) != l.end()) return true;
        }
        return false;
    }
    void ClearTrace() { collector_.clear(); }

    TraceCollector collector_;
    Driver drv{};
    CorvexCardSim sim;
    slave_io desc{};
    std::filesystem::path dir_;
    std::string path_;
};

}  // namespace corvex_test
