// The device controls each access function sends, read back on the device's side.
#include <functional>

#include "boards/board_access.h"
#include "board_fixture.h"

namespace {

// One expected control: code, then either the register/memory fields and the bytes moved, or
// the raw input words.
struct Expect {
    uint32_t code;
    IoFields io;
    // Bytes moved in either direction: what a write sent, or what a read brought back.
    std::vector<uint8_t> data;
    // Also selects the comparison: when empty, io and data are checked; when filled, only these
    // words are.
    std::vector<uint32_t> words;
};

// The count is in units of the control, not always bytes: a word control with count 4 moves the
// eight bytes listed in data.
Expect io(uint32_t code, uint32_t offset, uint32_t count, std::vector<uint8_t> data) {
    return {code, {offset, count}, std::move(data), {}};
}

Expect raw(uint32_t code, std::vector<uint32_t> words = {}) { return {code, {0, 0}, {}, std::move(words)}; }

struct AccessCase {
    const char* name;
    const char* device;
    std::function<void()> call;
    std::vector<Expect> expect;
};

// Board indexes start at 0 here, so 1 is the second board. All other fields stay zero.
BrekModuleContext module_on(uint16_t board_index) {
    BrekModuleContext m{};
    m.board_index = board_index;
    return m;
}

// Ascending, distinct bytes, so a swapped, shifted or shortened transfer shows up in the
// comparison.
const uint8_t kEight[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// For DEVida the second board's codes lie 0x20 above the first's: 0x80002004 becomes 0x80002024.
// An odd port number means the second board, with the low bit cleared for the register: port 7 is
// register 6 there. Module memory moves as words only when offset and byte count are both even,
// and the count is then halved: 8 bytes at 0x10 go as 4 words, while 4 bytes at 0x11 go as 4
// bytes.
std::vector<AccessCase> access_cases() {
    return {
        {"port out, first board", "DEVida", [] { ImePortOut(6, 0x5A); }, {io(0x80002004, 6, 1, {0x5A})}},
        {"port out, second board", "DEVida", [] { ImePortOut(7, 0x01); }, {io(0x80002024, 6, 1, {0x01})}},
        {"port in, second board", "DEVida", [] { ImePortIn(3); }, {io(0x80002020, 2, 1, {0x00})}},
        {"even block written as words", "DEVida",
         [] { auto m = module_on(0); ImeMemWrite(&m, kEight, 0x10, 8); },
         {io(0x8000201C, 0x10, 4, {1, 2, 3, 4, 5, 6, 7, 8})}},
        {"odd offset written as bytes", "DEVida",
         [] { auto m = module_on(0); ImeMemWrite(&m, kEight, 0x11, 4); }, {io(0x80002014, 0x11, 4, {1, 2, 3, 4})}},
        {"odd count written as bytes", "DEVida",
         [] { auto m = module_on(0); ImeMemWrite(&m, kEight, 0x10, 3); }, {io(0x80002014, 0x10, 3, {1, 2, 3})}},
        {"second board's module", "DEVida",
         [] { auto m = module_on(1); ImeMemWrite(&m, kEight, 0, 2); }, {io(0x8000203C, 0, 1, {1, 2})}},
        {"a third board reaches nothing", "DEVida", [] { auto m = module_on(2); ImeMemWrite(&m, kEight, 0, 2); }, {}},
        {"even block read as words", "DEVida",
         [] { uint8_t b[6]; auto m = module_on(0); ImeMemBlock(&m, b, 0x20, 6); },
         {io(0x80002018, 0x20, 3, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}},
        {"read into no buffer is discarded", "DEVida",
         [] { auto m = module_on(0); ImeMemBlock(&m, nullptr, 0x21, 2); }, {io(0x80002010, 0x21, 2, {0xFF, 0xFF})}},
        {"one word written", "DEVida", [] { auto m = module_on(0); ImeMemWriteB(&m, 2, 0xF00F); },
         {io(0x8000201C, 2, 1, {0x0F, 0xF0})}},
        {"one word read", "DEVida", [] { auto m = module_on(1); ImeMemRead(&m, 4); }, {io(0x80002038, 4, 1, {0xFF, 0xFF})}},
        {"DECIO port out", "DECIO", [] { DecioPortOut(0x1234, 0x1AB); }, {raw(0x9C40AE84, {0x1234, 0x1AB})}},
        {"DECIO port in", "DECIO", [] { DecioPortIn(7); }, {raw(0x9C406E80, {7})}},
        {"PC-card byte out", "IMEpc", [] { ImePcOutByte(0, 0xFF); }, {io(0x80002004, 0, 1, {0xFF})}},
        {"PC-card DPR words", "IMEpc", [] { ImePcDprWrite(nullptr, kEight, 0x400, 4); },
         {io(0x8000201C, 0x400, 2, {1, 2, 3, 4})}},
        {"PC-card DPR bytes", "IMEpc", [] { uint8_t b[5]; ImePcDprRead(nullptr, b, 0xC65, 1); },
         {io(0x80002010, 0xC65, 1, {0})}},
    };
}

class AccessControls : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(AccessControls, SendsTheDriversControls) {
    // Copied, because access_cases() returns a temporary vector and a reference into it would
    // dangle after this statement.
    const AccessCase c = access_cases()[static_cast<size_t>(GetParam())];
    sim.isa[0].present = sim.isa[1].present = true;
    sim.isa[0].modules[0].present = true;
    sim.pc.present = true;
    sim.install({c.device});
    std::string device = c.device;
    // The handle is opened directly and stored in g_access, where the access functions look for
    // it. Going through ImeOpen or ImePcOpen would put their own detection controls into the log
    // compared below.
    DeviceHandle h = device_open(("\\\\.\\" + device).c_str(), device == "DECIO");
    ASSERT_NE(h, kNoDevice);
    if (device == "DEVida") g_access.ime = h;
    else if (device == "DECIO") g_access.decio = h;
    else g_access.pc = h;
    c.call();
    auto got = sim.controls(c.device);
    // Stops the test on a mismatch, since the loop indexes c.expect by the position in got. For
    // the third board this is the whole check: no control may have been sent.
    ASSERT_EQ(got.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
        const Expect& e = c.expect[i];
        EXPECT_EQ(got[i].code, e.code) << c.name << " #" << i;
        EXPECT_TRUE(got[i].ok) << c.name << " #" << i;
        if (e.words.empty()) {
            EXPECT_EQ(io_fields(got[i]), e.io) << c.name << " #" << i;
            EXPECT_EQ(got[i].data, e.data) << c.name << " #" << i;
        } else {
            EXPECT_EQ(words_of(got[i].in), e.words) << c.name << " #" << i;
        }
    }
}

// The parameter is an index into the table, and the range is taken from its size, so a new row is
// run without a change here.
INSTANTIATE_TEST_SUITE_P(Table, AccessControls, ::testing::Range(0, static_cast<int>(access_cases().size())));

TEST_F(BoardTest, DeviceReachesOnlyTheBufferTheRequestNames) {
    // A request whose count runs past the caller's buffer is refused by the stand-in.
    sim.isa[0].present = true;
    sim.isa[0].modules[0].present = true;
    sim.install({"DEVida"});
    g_access.ime = device_open("\\\\.\\DEVida", false);
    uint8_t small[2] = {0, 0};
    // Packed to match the request layout that io_fields reads: a 4-byte offset, the pointer, then
    // a 4-byte count. Without packing, a 64-bit build would pad before the pointer and move both
    // it and the count.
    struct {
        uint32_t offset;
        intptr_t address;
        uint32_t count;
    } __attribute__((packed)) rq{0, reinterpret_cast<intptr_t>(small), 4};
    // Declares the two bytes of small as the memory this request may touch. A count of 4 runs past
    // them and is refused; a count of 2 fills them exactly and passes.
    DeviceSpan span{small, sizeof small};
    EXPECT_FALSE(device_control(g_access.ime, 0x80002010, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
    rq.count = 2;
    EXPECT_TRUE(device_control(g_access.ime, 0x80002010, &rq, sizeof rq, nullptr, 0, nullptr, &span, 1));
}

TEST_F(BoardTest, PciSetupMapsTheBoardsCardAndSelectsModuleOne) {
    fill(sim.pci[0], {0});
    fill(sim.pci[1], {0});
    sim.pci[1].order_bit = true;  // card 1 is board 1
    sim.install({"vorkcpci"});
    uint16_t m1 = 0, m2 = 0;
    // The open has to come first: it works out which card is board 1, and VorkPciSetup picks its
    // card from that.
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    // Drops the controls sent by ImeOpen, so that the three expected below are those of
    // VorkPciSetup alone.
    sim.log.clear();
    intptr_t address = 0;
    EXPECT_EQ(VorkPciSetup(1, &address), 0u);
    EXPECT_NE(address, 0);
    auto got = sim.controls("vorkcpci");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, 0x80002220u);  // card 1's DPR
    EXPECT_EQ(got[1].code, 0x8000202Cu);
    // The order is part of the check: register 18 gets 0 before register 0 gets 1, the module
    // number.
    EXPECT_EQ(io_fields(got[1]), (IoFields{18, 1}));
    EXPECT_EQ(got[1].data, std::vector<uint8_t>{0});
    EXPECT_EQ(got[2].code, 0x8000202Cu);
    EXPECT_EQ(io_fields(got[2]), (IoFields{0, 1}));
    EXPECT_EQ(got[2].data, std::vector<uint8_t>{1});
    // There is no board 3. The failed call must also clear the address, which still holds the
    // mapping from the successful call.
    EXPECT_EQ(VorkPciSetup(3, &address), 255u);
    EXPECT_EQ(address, 0);
}

TEST_F(BoardTest, PciSetupWithoutMappingGivesNoAddress) {
    fill(sim.pci[0], {0});
    sim.install({"vorkcpci"});
    uint16_t m1 = 0, m2 = 0;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    // Set only after ImeOpen, which needs the same mapping control to count the modules; here only
    // the later setup is meant to fail.
    sim.fail("vorkcpci", 0x80002200);
    // Starts non-zero so that the zero expected below proves the call wrote it.
    intptr_t address = 1;
    // The result is unsigned, so the negative code is compared after a cast to a signed type.
    EXPECT_EQ(static_cast<int32_t>(VorkPciSetup(1, &address)), -14);
    EXPECT_EQ(address, 0);
    EXPECT_EQ(VorkPciSetup(2, &address), 255u);  // no second card
}

// The PC-card open with its BIOS check, as the driver sees it.
struct PcCase {
    const char* name;
    bool present;
    uint32_t status;
    // Offset of the marker in the searched area, or -1 for none.
    int marker;
    uint16_t result;
    bool dpr_direct;  // the DPR is used through its mapped address
};

class PcOpen : public BoardTest, public ::testing::WithParamInterface<int> {};

const PcCase kPcCases[] = {
    {"no card", false, 0x80, -1, 3, false},
    {"card, no marker", true, 0x80, -1, 0, true},
    {"card, marker at the start", true, 0x20, 0, 0, false},
    {"card, marker at the last place looked at", true, 0x80, 65528, 0, false},
    {"card, marker one place further is not looked for", true, 0x80, 65529, 0, true},
    {"socket status without the ready bits", true, 0x01, 0, 0, true},
};

TEST_P(PcOpen, ChecksTheBiosAreaForTheMarker) {
    const PcCase& c = kPcCases[GetParam()];
    sim.pc.present = c.present;
    sim.pc.status = c.status;
    sim.pc.marker_offset = c.marker;
    sim.install({"IMEpc"});
    intptr_t dpr = 0;
    EXPECT_EQ(ImePcOpen(&dpr), c.result) << c.name;
    EXPECT_EQ(dpr != 0, c.dpr_direct) << c.name;
    EXPECT_EQ(g_access.pc != kNoDevice, c.result == 0) << c.name << ": a failed open keeps no handle";
    if (c.result != 0) return;
    std::vector<uint32_t> codes;
    for (const SimControl& s : sim.controls("IMEpc")) codes.push_back(s.code);
    std::vector<uint32_t> expect = {0x80002048, 0x80002200, 0x80002044, 0x80002044, 0x8000204C, 0x80002180, 0x80002048};
    // The marker search adds these two controls, and only with a ready bit set; 0x800021C0 is also
    // what ImePcClose sends to release its mapping. The list has 12 entries with them and 10
    // without.
    if ((c.status & 0xA0) != 0) expect.insert(expect.end(), {0x80002220, 0x800021C0});
    expect.insert(expect.end(), {0x80002044, 0x80002044, 0x8000204C});
    EXPECT_EQ(codes, expect) << c.name;
    auto got = sim.controls("IMEpc");
    // 0xF0000 with length 0x10000 is the 64 KB up to 0x100000, the area searched for the marker.
    EXPECT_EQ(words_of(got[2].in), (std::vector<uint32_t>{8, 0xF0000}));
    EXPECT_EQ(words_of(got[3].in), (std::vector<uint32_t>{9, 0x10000}));
    EXPECT_EQ(words_of(got[4].in), (std::vector<uint32_t>{9, 0xAF}));
    // Counted from the end because the optional pair shifts the positions. The three controls that
    // set up the area are repeated here with closing values.
    size_t n = got.size();
    EXPECT_EQ(words_of(got[n - 3].in), (std::vector<uint32_t>{8, 0}));
    EXPECT_EQ(words_of(got[n - 2].in), (std::vector<uint32_t>{9, 0}));
    EXPECT_EQ(words_of(got[n - 1].in), (std::vector<uint32_t>{9, 0xF}));
}

INSTANTIATE_TEST_SUITE_P(Table, PcOpen, ::testing::Range(0, static_cast<int>(std::size(kPcCases))));

TEST_F(BoardTest, PcOpenWithoutDriverIsOne) {
    // Non-zero at first, so the zero below shows that a failed open clears it. Result 1 means no
    // driver, as opposed to 3 for a driver without a card.
    intptr_t dpr = 5;
    EXPECT_EQ(ImePcOpen(&dpr), 1);
    EXPECT_EQ(dpr, 0);
}

TEST_F(BoardTest, PcCloseReleasesTheKeptMappingAndTheHandle) {
    sim.pc.present = true;
    sim.pc.marker_offset = 100;
    sim.install({"IMEpc"});
    intptr_t dpr = 0;
    ASSERT_EQ(ImePcOpen(&dpr), 0);
    // Makes sure there is a mapping to release; otherwise the single control expected from
    // ImePcClose would have no cause.
    ASSERT_NE(g_access.pc_kept_dpr, 0);
    sim.log.clear();
    ImePcClose();
    auto got = sim.controls("IMEpc");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0x800021C0u);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(g_access.pc, kNoDevice);
    // The device can be opened exclusively again.
    DeviceHandle h = device_open("\\\\.\\IMEpc", false);
    EXPECT_NE(h, kNoDevice);
    device_close(h);
}

}  // namespace
