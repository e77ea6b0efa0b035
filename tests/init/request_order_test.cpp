// Requests in orders that a careless program may use: on an index whose driver was released
// or whose table entry was forgotten, and continue calls with nothing started. A crash is the
// fault here, so every case runs in a child process; the child exits with 0 when every check
// held and names the first one that failed otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/cdb_image.h"
#include "core/channel.h"
#include "core/error_text.h"
#include "core/service_request.h"
#include "core/slave_system.h"
#include "qorn/qorn.h"
#include "tests/init/init_fixture.h"
#include "tests/slave/fake_forward.h"

using namespace init_test;

namespace {

// Checks inside a child: the first failure is printed and ends the child with 1.
#define CHILD_CHECK(cond)                                                    \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "check failed (line %d): %s\n", __LINE__, #cond); \
            std::exit(1);                                                    \
        }                                                                    \
    } while (0)

std::string g_cdb;

int init(uint32_t* index, const char* slave) { return SIInitialise(index, 1, g_cdb.c_str(), slave); }

int start_signal(int index, uint16_t* len) {
    uint8_t buf[16] = {};
    *len = sizeof buf;
    return SISignal(index, 1, "MOTOR", "RPM", buf, len, nullptr, 0);
}

int continue_signal(int index) { return SISignal(index, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }

// Calls the stand-in BrekD driver logged since `from` (empty while it is not loaded).
std::string brekd_calls_since(size_t from) {
    const char* calls = fake_variable<char>("QORNBrekD.DLL", "fake_calls");
    if (calls == nullptr) return "";
    std::string all = calls;
    return from < all.size() ? all.substr(from) : "";
}
size_t brekd_calls_now() {
    const char* calls = fake_variable<char>("QORNBrekD.DLL", "fake_calls");
    return calls != nullptr ? std::strlen(calls) : 0;
}

// Two BrekD slaves, terminate, another slave system: the old index 1 is gone with its driver.
void signal_on_released_index_after_another_slave() {
    uint32_t a = 0, b = 0, c = 9;
    CHILD_CHECK(init(&a, "BREKD 1") == 0 && a == 0);
    CHILD_CHECK(init(&b, "BREKD 1 RAM") == 0 && b == 1);
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    CHILD_CHECK(init(&c, "COM1") == 0 && c == 0);
    uint16_t len = 0;
    CHILD_CHECK(start_signal(1, &len) == SI_ERR_NOT_READY);
    CHILD_CHECK(len == 0);
    CHILD_CHECK(continue_signal(1) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(1, 1, 300, 1, 1) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(1, 1, 1024, 0) == 0);
    uint32_t again = 1;
    CHILD_CHECK(SIInitialise(&again, 0, nullptr, nullptr) == SI_ERR_NOT_READY);
}

// Terminate, then the state word forced ready: services and signals on the released index.
void requests_on_released_index_forced_ready() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "BREKD 1") == 0);
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    CHILD_CHECK(SIService(0, 1, 1025, 0) == 0);
    CHILD_CHECK(SIService(0, 1, 300, 1, 1) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(0, 1, 4, 1) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(0, 1, 1024, 0) == 0);
    uint16_t len = 7;
    CHILD_CHECK(start_signal(0, &len) == SI_ERR_NOT_READY);
    CHILD_CHECK(len == 0);
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == SI_ERR_NOT_READY);
}

// A channel marked for a reboot when its driver goes: the reboot step never reaches it.
void reboot_step_skips_released_index() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "BREKD 1") == 0);
    SIChannelAt(0)->reboot_needed = 1;
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    CHILD_CHECK(SIService(0, 1, 1025, 0) == 0);
    CHILD_CHECK(SIService(0, 1, 5, 1) == SI_ERR_NOT_READY);
    uint16_t len = 0;
    CHILD_CHECK(start_signal(0, &len) == SI_ERR_NOT_READY);
}

// A table restart forgets the old entries while their driver stays loaded: none of its
// operations is called for them any more.
void forgotten_index_calls_nothing() {
    uint32_t a = 0, b = 0, c = 9;
    CHILD_CHECK(init(&a, "BREKD 1") == 0);
    CHILD_CHECK(init(&b, "BREKD 1 RAM") == 0 && b == 1);
    CHILD_CHECK(init(&c, "COM1") == 0 && c == 0);
    const size_t mark = brekd_calls_now();
    uint16_t len = 0;
    CHILD_CHECK(start_signal(1, &len) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(1, 1, 300, 1, 1) == SI_ERR_NOT_READY);
    CHILD_CHECK(SIService(1, 1, 1024, 1) == 0);
    CHILD_CHECK(brekd_calls_since(mark).empty());
}

// Continue calls on a channel that never started a request: nothing to write through.
void continue_without_start() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "COM1") == 0);
    CHILD_CHECK(continue_signal(0) == 0);
    CHILD_CHECK(continue_signal(0) == 0);
}

void continue_after_failed_reinitialise() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "COM1") == 0);
    CHILD_CHECK(SIInitialise(&a, 1, "/nonexistent/x.cdb", "COM1") == SI_ERR_NOT_READY);
    CHILD_CHECK(init(&a, "COM1") == 0);
    CHILD_CHECK(continue_signal(0) == 0);
}

void continue_after_refused_service_task() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "COM1") == 0);
    CHILD_CHECK(SIService(0, 1, 100, 0, 0, 0) == SI_ERR_UNSUPPORTED);
    CHILD_CHECK(continue_signal(0) == 0);
}

bool brekd_loaded() { return fake_variable<char>("QORNBrekD.DLL", "fake_calls") != nullptr; }

// A slave that died after its boot: every reboot fails with the driver's no-answer code.
FakeForward g_dead_slave = {
    [](int) { return 0; },
    [](int, const uint8_t*, int) { return 0; },
    [](int, uint8_t*, int) { return 0; },
    [](int, int, va_list) { return 0; },
    [](int) { return -10200; },
};

void terminate_with_dead_slave_marked_for_reboot() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "BREKD 1") == 0);
    FakeForward** forward = fake_variable<FakeForward*>("QORNBrekD.DLL", "fake_forward");
    CHILD_CHECK(forward != nullptr);
    *forward = &g_dead_slave;
    SIChannelAt(0)->reboot_needed = 1;
    CHILD_CHECK(SIService(0, 1, 4, 1) == -10200);  // other services still try the reboot
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    CHILD_CHECK(!brekd_loaded());
    CHILD_CHECK(SISlaveAt(0) == nullptr);
}

// The ioctl codes a slave whose boot fails was sent, here in the test (the driver goes).
std::string g_failed_slave_ioctls;
FakeForward g_failing_slave = {
    [](int) { return -10003; },
    [](int, const uint8_t*, int) { return 0; },
    [](int, uint8_t*, int) { return 0; },
    [](int, int code, va_list) {
        g_failed_slave_ioctls += std::to_string(code) + ";";
        return 0;
    },
    [](int) { return 0; },
};

// The slave is closed (its driver's threads and port gone) before its library is released.
void terminate_after_failed_boot_releases_the_drivers() {
    uint32_t a = 0;
    CHILD_CHECK(init(&a, "BREKD 1") == 0);
    FakeForward** forward = fake_variable<FakeForward*>("QORNBrekD.DLL", "fake_forward");
    CHILD_CHECK(forward != nullptr);
    *forward = &g_failing_slave;
    CHILD_CHECK(SIService(0, 1, 1025, 1) == 0);  // not ready, as before a first good boot
    CHILD_CHECK(SIInitialise(&a, 0, nullptr, nullptr) == -10003);
    g_failed_slave_ioctls.clear();
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == SI_ERR_NOT_READY);
    CHILD_CHECK(g_failed_slave_ioctls == "38;");
    CHILD_CHECK(!brekd_loaded());
    CHILD_CHECK(SISlaveAt(0) == nullptr);
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == SI_ERR_NOT_READY);
    CHILD_CHECK(g_failed_slave_ioctls == "38;");
}

// The same slaves opened again after terminate keep their indices, wherever the driver library
// lands this time (another library takes the place it left in the second round), and serve.
void reinitialise_after_terminate_keeps_the_indices() {
    DynLib filler = nullptr;
    for (int round = 0; round < 3; ++round) {
        uint32_t a = 9, b = 9;
        CHILD_CHECK(init(&a, "BREKD 1") == 0 && a == 0);
        CHILD_CHECK(init(&b, "BREKD 1 RAM") == 0 && b == 1);
        CHILD_CHECK(g_si_slaves.count == 2);
        const size_t mark = brekd_calls_now();
        CHILD_CHECK(SIService(1, 1, 300, 1, 1) == 0);
        CHILD_CHECK(brekd_calls_since(mark) == "SlaveSioIoctl(1,1);");
        CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
        if (round == 0) filler = dynlib_load_beside("QornCorvex.DLL", reinterpret_cast<const void*>(&SILoadCdb));
    }
    dynlib_release(filler);
}

// Terminate with an index that has no channel, or whose entry the table forgot, still ends the
// library's use of the slaves: the driver libraries go and requests answer "not ready".
void terminate_with_an_old_index_releases_the_drivers() {
    struct Case {
        uint32_t index;
        int code;
    };
    for (Case c : {Case{5, -8}, Case{1, SI_ERR_NOT_READY}}) {
        uint32_t a = 9, b = 9, com = 9;
        CHILD_CHECK(init(&a, "BREKD 1") == 0 && a == 0);
        CHILD_CHECK(init(&b, "BREKD 1 RAM") == 0 && b == 1);
        CHILD_CHECK(init(&com, "COM1") == 0 && com == 0);  // another boot: the table starts again
        CHILD_CHECK(init(&a, "BREKD 1") == 0 && a == 0);
        CHILD_CHECK(brekd_loaded());
        CHILD_CHECK(SIService(static_cast<int>(c.index), 1, SI_TERMINATE_SVC) == c.code);
        CHILD_CHECK(!brekd_loaded());
        CHILD_CHECK(SIService(0, 1, 300, 1, 1) == SI_ERR_NOT_READY);
    }
}

// The network multiplexer asks for the switch to BrekD (boot result 99) at the next boot.
void vci_boots_next_with_99() {
    int* results = fake_variable<int>("QORNVCI.DLL", "fake_boot_results");
    int* count = fake_variable<int>("QORNVCI.DLL", "fake_boot_count");
    CHILD_CHECK(results != nullptr && count != nullptr);
    for (int i = 0; i < 4; ++i) results[i] = i == *count ? SI_TOOLKIT_SWITCH_RET : 0;
}

// A BrekT switch that fails leaves its index on the network driver; terminate takes that
// index's operations along with the library, so a later call on it reaches nothing.
void failed_brekt_switch_is_released_at_terminate() {
    uint32_t a = 9, b = 9;
    CHILD_CHECK(init(&a, "VCI") == 0 && a == 0);
    vci_boots_next_with_99();
    CHILD_CHECK(init(&b, "BrekT") == SI_ERR_PARSE && b == 1);  // no COM number for the BrekD
    CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    CHILD_CHECK(fake_variable<char>("QORNVCI.DLL", "fake_calls") == nullptr);
    CHILD_CHECK(SIService(0, 1, 1025, 0) == 0);
    CHILD_CHECK(SIService(1, 1, 300, 1, 1) == SI_ERR_NOT_READY);
    uint16_t len = 0;
    CHILD_CHECK(start_signal(1, &len) == SI_ERR_NOT_READY);
}

// A BrekT slave switched to BrekD keeps its index when it is opened again after terminate,
// as the other slaves do.
void brekt_keeps_its_index_after_terminate() {
    for (int round = 0; round < 2; ++round) {
        uint32_t a = 9, b = 9;
        CHILD_CHECK(init(&a, "VCI") == 0 && a == 0);
        vci_boots_next_with_99();
        CHILD_CHECK(init(&b, "BrekT 4") == 0 && b == 1);
        CHILD_CHECK(g_si_slaves.count == 2);
        CHILD_CHECK(SISlaveAt(1)->type == 'D');
        const size_t mark = brekd_calls_now();
        CHILD_CHECK(SIService(1, 1, 300, 1, 1) == 0);
        CHILD_CHECK(brekd_calls_since(mark) == "SlaveSioIoctl(1,1);");
        CHILD_CHECK(SIService(0, 1, SI_TERMINATE_SVC) == 0);
    }
}

// The ioctls the stand-in drivers were sent ("D1:38;" is the BrekD driver's SIOCLOSEB for
// slave 1), here in the test: the drivers go. A close answers 10 + the index from the BrekD
// driver and 20 + the index from the network driver, so that the service's result names the
// slave whose close it is.
std::string g_driver_ioctls;
template <char kDriver, int kBase>
int logged_ioctl(int slave_index, int code, va_list) {
    g_driver_ioctls += std::string(1, kDriver) + std::to_string(slave_index) + ":" + std::to_string(code) + ";";
    return code == SIOCLOSEB ? kBase + slave_index : 0;
}
template <char kDriver, int kBase>
constexpr FakeForward kLoggedDriver = {
    [](int) { return 0; },
    [](int, const uint8_t*, int) { return 0; },
    [](int, uint8_t*, int) { return 0; },
    logged_ioctl<kDriver, kBase>,
    [](int) { return 0; },
};
FakeForward g_logged_brekd = kLoggedDriver<'D', 10>;
FakeForward g_logged_vci = kLoggedDriver<'V', 20>;

void log_driver_ioctls() {
    for (auto [file, forward] : {std::pair{"QORNBrekD.DLL", &g_logged_brekd}, std::pair{"QORNVCI.DLL", &g_logged_vci}})
        if (FakeForward** f = fake_variable<FakeForward*>(file, "fake_forward")) *f = forward;
    g_driver_ioctls.clear();
}

void two_brekd_slaves() {
    uint32_t a = 9, b = 9;
    CHILD_CHECK(init(&a, "BREKD 1") == 0 && a == 0);
    CHILD_CHECK(init(&b, "BREKD 1 RAM") == 0 && b == 1);
}

// The network slave at 0, and a BrekT slave that its boot switched to the BrekD driver at 1.
void network_and_brekt_slaves() {
    uint32_t a = 9, b = 9;
    CHILD_CHECK(init(&a, "VCI") == 0 && a == 0);
    vci_boots_next_with_99();
    CHILD_CHECK(init(&b, "BrekT 4") == 0 && b == 1);
    CHILD_CHECK(SISlaveAt(1)->type == 'D');
}

// Every slave a driver library serves is closed before the libraries go, whichever slave the
// terminate names and whatever state the library is in: the current slave first (its close is
// the service's result), each slave once, the BrekT hook after the closes.
void terminate_closes_every_driver_slave_first() {
    struct Case {
        const char* name;
        void (*slaves)();
        bool ready;
        int index;
        const char* ioctls;
        int result;
    };
    const Case cases[] = {
        {"second BrekD slave current", two_brekd_slaves, true, 1, "D1:38;D0:38;", 11},
        {"first BrekD slave current", two_brekd_slaves, true, 0, "D0:38;D1:38;", 10},
        {"BrekT slave current, network slave beside", network_and_brekt_slaves, true, 1, "D1:38;V0:38;V1:44;", 11},
        {"network slave current, BrekT slave beside", network_and_brekt_slaves, true, 0, "V0:38;D1:38;V0:44;", 20},
        {"not ready", two_brekd_slaves, false, 1, "D1:38;D0:38;", SI_ERR_NOT_READY},
        {"index without a slave", two_brekd_slaves, true, 5, "D0:38;D1:38;", -8},
    };
    for (const Case& c : cases) {
        std::fprintf(stderr, "case: %s\n", c.name);
        c.slaves();
        if (!c.ready) CHILD_CHECK(SIService(0, 1, 1025, 1) == 0);
        log_driver_ioctls();
        CHILD_CHECK(SIService(c.index, 1, SI_TERMINATE_SVC) == c.result);
        CHILD_CHECK(g_driver_ioctls == c.ioctls);
        CHILD_CHECK(!brekd_loaded());
        CHILD_CHECK(fake_variable<char>("QORNVCI.DLL", "fake_calls") == nullptr);
        // Terminate again: nothing is left to close.
        CHILD_CHECK(SIService(c.index, 1, SI_TERMINATE_SVC) == SI_ERR_NOT_READY);
        CHILD_CHECK(g_driver_ioctls == c.ioctls);
        CHILD_CHECK(SIService(0, 1, 1025, 0) == 0);
    }
}

struct ChildCase {
    const char* name;
    void (*run)();
};

const ChildCase kReleasedCases[] = {
    {"signal on a released index after another slave", signal_on_released_index_after_another_slave},
    {"requests on a released index forced ready", requests_on_released_index_forced_ready},
    {"reboot step skips a released index", reboot_step_skips_released_index},
    {"forgotten index calls nothing", forgotten_index_calls_nothing},
};

const ChildCase kTerminateCases[] = {
    {"terminate with a dead slave marked for reboot", terminate_with_dead_slave_marked_for_reboot},
    {"terminate after a failed boot", terminate_after_failed_boot_releases_the_drivers},
    {"initialise again after terminate", reinitialise_after_terminate_keeps_the_indices},
    {"a failed BrekT switch", failed_brekt_switch_is_released_at_terminate},
    {"terminate with an old index", terminate_with_an_old_index_releases_the_drivers},
    {"BrekT opened again after terminate", brekt_keeps_its_index_after_terminate},
    {"every driver slave closed first", terminate_closes_every_driver_slave_first},
};

const ChildCase kContinueCases[] = {
    {"continue without a start", continue_without_start},
    {"continue after a failed re-initialisation", continue_after_failed_reinitialise},
    {"continue after a refused service task", continue_after_refused_service_task},
};

class RequestOrder : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        g_cdb = write_cdb(one_card_cdb(), "qorn-order-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cdb");
    }
    void TearDown() override { std::filesystem::remove(g_cdb); }

    static void run_in_children(const ChildCase* cases, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].name);
            EXPECT_EXIT(
                {
                    cases[i].run();
                    std::exit(0);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
};

TEST_F(RequestOrder, ReleasedOrForgottenIndexIsRefusedWithoutCallingTheDriver) {
    run_in_children(kReleasedCases, std::size(kReleasedCases));
}

TEST_F(RequestOrder, ContinueWithNothingStartedWritesNothing) {
    run_in_children(kContinueCases, std::size(kContinueCases));
}

}  // namespace

namespace {

TEST_F(RequestOrder, TerminateReleasesTheDriversWhateverStateTheSlaveIsIn) {
    run_in_children(kTerminateCases, std::size(kTerminateCases));
}

}  // namespace
