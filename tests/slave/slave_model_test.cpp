// The shared slave model as the master's byte stream reaches it: a dialog start of the legacy
// emulation on a pin runs only on telegram slots that pin holds.
#include <gtest/gtest.h>

#include "sim/slave/slave_model.h"

namespace {

using sim::Bytes;

constexpr uint8_t kPin = 3, kOtherPin = 1;

// A table entry of `kind` (7 ATP, 8 ATD, 9 ER) at `index` with a 2-byte payload.
Bytes entry(uint8_t kind, uint8_t pin, uint8_t index) { return {kind, pin, index, 0, 2, 0, 0, 0, 0xE0, 0xE1}; }
Bytes data_block(uint8_t at, uint8_t er) { return {5, 3, 0, 0, at, er, 0x77}; }
Bytes start(uint8_t pin) { return {10, pin, 1, 0}; }

// Everything the model sends back, as one stream.
Bytes drain(sim::SlaveModel& m) {
    Bytes out(m.Pending());
    if (!out.empty()) {
        EXPECT_TRUE(m.ToMaster(out.data(), out.size()));
    }
    return out;
}

TEST(SlaveModelEmulation, ADialogStartRunsOnlyOnTheSlotsItsPinHolds) {
    const Bytes runs = {10, 0, 0, 0};                   // the program: ended at once
    const Bytes refused = {10, 0, 11, 0, 11, 0, 0, 0};  // program status 11
    struct Case {
        const char* what;
        std::vector<Bytes> stream;
        Bytes answer;  // after the entries' and the data block's acknowledgements
    };
    const Bytes held[] = {entry(8, kPin, 1), entry(7, kPin, 1), entry(9, kPin, 2)};
    auto with_held = [&](std::initializer_list<Bytes> tail) {
        std::vector<Bytes> s(std::begin(held), std::end(held));
        s.insert(s.end(), tail);
        return s;
    };
    const Case cases[] = {
        {"both slots held", with_held({data_block(1, 2), start(kPin)}), runs},
        {"no such AT slot", with_held({data_block(4, 2), start(kPin)}), refused},
        {"no such ER slot", with_held({data_block(1, 1), start(kPin)}), refused},
        {"request record missing", {entry(8, kPin, 1), entry(9, kPin, 2), data_block(1, 2), start(kPin)}, refused},
        {"slots held on another pin",
         {entry(8, kOtherPin, 1), entry(7, kOtherPin, 1), entry(9, kOtherPin, 2), data_block(1, 2), start(kPin)},
         refused},
        {"a pin without emulation", {data_block(1, 2), start(kOtherPin)}, runs},
        {"a start without a data block", {start(kPin)}, runs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SlaveModel m;
        m.set_data_length(3);
        m.emulation_pin(kPin);
        for (const Bytes& b : c.stream) m.FromMaster(b.data(), b.size());
        const Bytes out = drain(m);
        ASSERT_GE(out.size(), c.answer.size());
        EXPECT_EQ(Bytes(out.end() - long(c.answer.size()), out.end()), c.answer);
        EXPECT_EQ(m.protocol_errors(), 0);
    }
}

TEST(SlaveModelEmulation, TheDataBlockBelongsToTheNextStartOnly) {
    sim::SlaveModel m;
    m.set_data_length(3);
    m.emulation_pin(kPin);
    for (const Bytes& b : {data_block(1, 2), start(kOtherPin), start(kPin)}) m.FromMaster(b.data(), b.size());
    EXPECT_EQ(drain(m), (Bytes{5, 0, 0, 0, 10, 0, 0, 0, 10, 0, 0, 0}));
}

}  // namespace
