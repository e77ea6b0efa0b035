// The kernel-device stand-in: open rules, controls, caller memory and shared windows, in this
// process and through a device's socket.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/device.h"

namespace {

// One small device is registered by name and then driven through open, control and close, first
// inside this process and then through a socket. The codes below choose what its control function
// does: copy input, change caller memory, map or unmap a window, read that window, or fail.
// Registration passes a TestDevice as context, so the window it owns is the state that device and
// tests share. Each test opens its own handles and closes them before the fixture unregisters the
// device.
constexpr uint32_t kEcho = 1, kBump = 2, kMap = 3, kUnmap = 4, kFail = 5, kWindowByte = 6;

struct TestDevice {
    DeviceWindow* window = device_window_create(4096);
    int controls = 0;
    ~TestDevice() { device_window_destroy(window); }
};

// A small device: echoes, adds one to each byte of a caller buffer, maps its window.
bool test_control(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length, uint8_t* out,
                  uint32_t out_length, uint32_t* returned) {
    auto* d = static_cast<TestDevice*>(context);
    d->controls++;
    switch (code) {
        case kEcho: {
            uint32_t n = in_length < out_length ? in_length : out_length;
            std::memcpy(out, in, n);
            *returned = n;
            return true;
        }
        case kBump: {
            intptr_t address;
            uint32_t n;
            // The request is the address followed at once by a 4-byte count, 12 bytes where a
            // pointer takes 8. Any other length is refused before anything is copied from it.
            if (in_length != sizeof address + 4) return false;
            std::memcpy(&address, in, sizeof address);
            std::memcpy(&n, in + sizeof address, 4);
            uint8_t buf[64];
            // The size test comes first so that a count above 64 never reaches the read, which
            // would overrun buf. The caller's address is not dereferenced here: the bytes are
            // fetched and stored through the call, which holds them to the spans the caller named.
            if (n > sizeof buf || !device_call_read(call, address, buf, n)) return false;
            for (uint32_t i = 0; i < n; ++i) buf[i]++;
            return device_call_write(call, address, buf, n);
        }
        case kMap: {
            // The address is meant for the caller. Through the socket it differs from the device's
            // own view of the window, so it is handed back as plain bytes and not used here.
            intptr_t a = device_call_map(call, d->window);
            if (out_length < sizeof a || a == 0) return false;
            std::memcpy(out, &a, sizeof a);
            *returned = sizeof a;
            return true;
        }
        case kUnmap: {
            intptr_t a;
            if (in_length != sizeof a) return false;
            std::memcpy(&a, in, sizeof a);
            return device_call_unmap(call, a);
        }
        case kWindowByte:
            if (out_length < 1) return false;
            // Offset 10 is where the tests write through their mapping, so this reads the same
            // byte from the device's side.
            out[0] = device_window_data(d->window)[10];
            return true;
        default:
            out_length > 0 ? (void)(out[0] = 0x77) : (void)0;  // a failing device may scribble
            return false;
    }
}

// Packed so that it is exactly the pointer and the count, 12 bytes with an 8-byte pointer. Padding
// would make it 16, and kBump would refuse the length.
struct BumpRequest {
    intptr_t address;
    uint32_t count;
} __attribute__((packed));

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(device_register("TestDev", test_control, &dev)); }
    // Runs before dev is destroyed, so the registered context never outlives the window it leads
    // to.
    void TearDown() override { device_unregister("TestDev"); }
    TestDevice dev;
};

TEST_F(DeviceTest, OpenRules) {
    EXPECT_EQ(device_open("\\\\.\\NoSuchDevice", true), kNoDevice);
    EXPECT_EQ(device_open("", true), kNoDevice);
    EXPECT_EQ(device_open("..\\TestDev", true), kNoDevice);
    DeviceHandle a = device_open("\\\\.\\testdev", true);  // without regard to case
    ASSERT_NE(a, kNoDevice);
    DeviceHandle b = device_open("TESTDEV", true);
    ASSERT_NE(b, kNoDevice);
    EXPECT_EQ(device_open("TestDev", false), kNoDevice);  // exclusive while others are open
    // Both shared handles have to go before an exclusive open can succeed.
    device_close(a);
    device_close(b);
    DeviceHandle x = device_open("TestDev", false);
    ASSERT_NE(x, kNoDevice);
    EXPECT_EQ(device_open("TestDev", true), kNoDevice);  // nothing while an exclusive one is open
    device_close(x);
    DeviceHandle y = device_open("TestDev", false);
    EXPECT_NE(y, kNoDevice);
    device_close(y);
}

// A handle belongs to the registration it was opened on: once the device is registered again,
// the old handle reaches nothing, and its close does not count against the new registration.
TEST_F(DeviceTest, AnOldHandleOutlivesNoRegistration) {
    for (bool unregister_first : {true, false}) {
        SCOPED_TRACE(unregister_first ? "unregistered, then registered again" : "registered over");
        DeviceHandle old = device_open("TestDev", true);
        ASSERT_NE(old, kNoDevice);
        if (unregister_first) device_unregister("TestDev");
        ASSERT_TRUE(device_register("TestDev", test_control, &dev));
        uint8_t out[1] = {};
        const uint8_t in[1] = {1};
        int before = dev.controls;
        EXPECT_FALSE(device_control(old, kEcho, in, 1, out, 1, nullptr));
        EXPECT_EQ(dev.controls, before);
        DeviceHandle shared = device_open("TestDev", true);
        ASSERT_NE(shared, kNoDevice);
        device_close(old);
        EXPECT_EQ(device_open("TestDev", false), kNoDevice) << "exclusive beside the open shared handle";
        EXPECT_TRUE(device_control(shared, kEcho, in, 1, out, 1, nullptr));
        device_close(shared);
        DeviceHandle exclusive = device_open("TestDev", false);
        EXPECT_NE(exclusive, kNoDevice);
        device_close(exclusive);
    }
}

TEST_F(DeviceTest, OutputIsZeroedWhateverTheDeviceDoes) {
    DeviceHandle h = device_open("TestDev", true);
    uint8_t out[4] = {9, 9, 9, 9};
    uint32_t returned = 99;
    const uint8_t in[2] = {1, 2};
    EXPECT_TRUE(device_control(h, kEcho, in, 2, out, 4, &returned));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 0);
    // Filled with 9 again because the failing device writes at most the first byte. The 0 expected
    // in out[1] therefore comes from the control layer, not from the device.
    std::memset(out, 9, sizeof out);
    EXPECT_FALSE(device_control(h, kFail, nullptr, 0, out, 4, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out[1], 0);
    EXPECT_FALSE(device_control(h, kEcho, nullptr, 4, out, 4, &returned));  // input bytes without a buffer
    device_unregister("TestDev");
    EXPECT_FALSE(device_control(h, kEcho, in, 2, out, 4, &returned));  // device gone
    device_close(h);
}

TEST_F(DeviceTest, DeviceReachesOnlyTheNamedSpans) {
    DeviceHandle h = device_open("TestDev", true);
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BumpRequest rq{reinterpret_cast<intptr_t>(buf), 4};
    DeviceSpan span{buf, 4};
    EXPECT_TRUE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[4], 5);
    rq.count = 5;  // one byte past the span
    EXPECT_FALSE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    // A range may start inside the span: bytes 2 and 3 end exactly where the span does.
    rq.address = reinterpret_cast<intptr_t>(buf + 2);
    rq.count = 2;
    EXPECT_TRUE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    EXPECT_FALSE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr));  // no span named
    // 3 became 4 in the first call and 5 in the third, so the two refused calls left it alone.
    EXPECT_EQ(buf[2], 5);
    device_close(h);
}

TEST_F(DeviceTest, WindowIsSharedAndUnmappedOnce) {
    DeviceHandle h = device_open("TestDev", true);
    intptr_t a = 0;
    ASSERT_TRUE(device_control(h, kMap, nullptr, 0, &a, sizeof a, nullptr));
    reinterpret_cast<uint8_t*>(a)[10] = 0x5A;
    uint8_t byte = 0;
    ASSERT_TRUE(device_control(h, kWindowByte, nullptr, 0, &byte, 1, nullptr));
    EXPECT_EQ(byte, 0x5A);
    EXPECT_TRUE(device_control(h, kUnmap, &a, sizeof a, nullptr, 0, nullptr));
    EXPECT_FALSE(device_control(h, kUnmap, &a, sizeof a, nullptr, 0, nullptr));
    device_close(h);
}

// The same device through its socket: the stand-in for a driver in another process.
TEST_F(DeviceTest, ServedThroughItsSocket) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("qorn-dev-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // Set before device_serve, because the link made below expects the socket in this folder under
    // the lower-case name testdev.
    setenv("QORN_DEVICE_DIR", dir.c_str(), 1);
    DeviceServer* server = device_serve("TestDev");
    ASSERT_NE(server, nullptr);
    // Another name for the socket reaches the device the way a second process would.
    fs::create_symlink(dir / "testdev", dir / "remotedev");
    DeviceHandle h = device_open("\\\\.\\RemoteDev", false);
    ASSERT_NE(h, kNoDevice);
    EXPECT_EQ(device_open("TestDev", true), kNoDevice);  // its exclusive open holds here too

    uint8_t out[4] = {9, 9, 9, 9};
    const uint8_t in[3] = {7, 8, 9};
    uint32_t returned = 0;
    EXPECT_TRUE(device_control(h, kEcho, in, 3, out, 4, &returned));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(out[3], 0);
    EXPECT_FALSE(device_control(h, kFail, nullptr, 0, out, 4, nullptr));
    EXPECT_EQ(out[0], 0x77);  // what the device answered travels back, the result says failure

    uint8_t buf[6] = {1, 1, 1, 1, 1, 1};
    BumpRequest rq{reinterpret_cast<intptr_t>(buf), 3};
    DeviceSpan span{buf, 3};
    EXPECT_TRUE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    EXPECT_EQ(buf[2], 2);
    EXPECT_EQ(buf[3], 1);
    rq.count = 6;
    EXPECT_FALSE(device_control(h, kBump, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    EXPECT_EQ(buf[5], 1);

    intptr_t a = 0;
    ASSERT_TRUE(device_control(h, kMap, nullptr, 0, &a, sizeof a, nullptr));
    ASSERT_NE(a, 0);
    EXPECT_NE(reinterpret_cast<uint8_t*>(a), device_window_data(dev.window));  // its own mapping
    reinterpret_cast<uint8_t*>(a)[10] = 0xA5;
    uint8_t byte = 0;
    ASSERT_TRUE(device_control(h, kWindowByte, nullptr, 0, &byte, 1, nullptr));
    EXPECT_EQ(byte, 0xA5);
    EXPECT_TRUE(device_control(h, kUnmap, &a, sizeof a, nullptr, 0, nullptr));
    device_close(h);

    // A shared open works now only because the close above gave up the exclusive hold.
    DeviceHandle again = device_open("RemoteDev", true);
    EXPECT_NE(again, kNoDevice);
    device_close(again);
    device_serve_stop(server);
    EXPECT_EQ(device_open("RemoteDev", true), kNoDevice);
    unsetenv("QORN_DEVICE_DIR");
    fs::remove_all(dir);
}

// Cells that act as a card's registers: a status byte that changes between two reads, an
// absent RAM that loses what is written to it. Plain memory again afterwards.
TEST(DeviceWindowCells, ScriptedReadsAndLostWrites) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "single-stepped accesses under the thread sanitizer's runtime";
#endif
    DeviceWindow* w = device_window_create(8192);
    ASSERT_NE(w, nullptr);
    uint8_t* m = device_window_data(w);
    const uint8_t script[] = {3, 3, 5};
    if (!device_window_script_reads(w, 5000, script, sizeof script)) {
        device_window_destroy(w);
        GTEST_SKIP() << "no trapped accesses on this platform";
    }
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) seen.push_back(__atomic_load_n(m + 5000, __ATOMIC_ACQUIRE));
    __atomic_store_n(m + 5001, uint8_t{7}, __ATOMIC_RELEASE);  // a neighbour stays memory
    EXPECT_EQ(__atomic_load_n(m + 5001, __ATOMIC_ACQUIRE), 7);
    EXPECT_FALSE(device_window_drop_writes(w, 0, 4)) << "one rule at a time";
    device_window_plain(w);
    EXPECT_EQ(seen, (std::vector<int>{3, 3, 5, 5, 5}));

    m[0] = 0xFF, m[1] = 0xFF;
    ASSERT_TRUE(device_window_drop_writes(w, 0, 4));
    __atomic_store_n(reinterpret_cast<uint16_t*>(m), uint16_t{0x55AA}, __ATOMIC_RELEASE);
    __atomic_store_n(reinterpret_cast<uint16_t*>(m + 2), uint16_t{0xF00F}, __ATOMIC_RELEASE);
    EXPECT_EQ(__atomic_load_n(reinterpret_cast<uint16_t*>(m), __ATOMIC_ACQUIRE), 0xFFFF);
    EXPECT_EQ(__atomic_load_n(reinterpret_cast<uint16_t*>(m + 2), __ATOMIC_ACQUIRE), 0);
    device_window_plain(w);
    __atomic_store_n(reinterpret_cast<uint16_t*>(m), uint16_t{0x55AA}, __ATOMIC_RELEASE);
    EXPECT_EQ(__atomic_load_n(reinterpret_cast<uint16_t*>(m), __ATOMIC_ACQUIRE), 0x55AA);
    device_window_destroy(w);
}

}  // namespace
