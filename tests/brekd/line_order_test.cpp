// Placing the host's line changes in its byte stream, as the simulator and the corrupting proxy
// do with what they read: each case is a script of events received, bytes read and empty
// reads, and says where each change applied and how many bytes the host counted in vain.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/brekd/line_order.h"

namespace {

struct Step {
    char op;  // 'e' event received, 'b' a byte read, '0' a read that came back empty
    SerialLineEvent ev{};
};

Step ev(uint64_t session, uint32_t lines, uint64_t tx, bool closed = false) {
    return Step{'e', SerialLineEvent{lines, tx, session, closed}};
}
Step bytes_read() { return Step{'b'}; }
Step empty_read() { return Step{'0'}; }

struct OrderCase {
    const char* name;
    std::vector<Step> script;
    std::vector<std::pair<uint32_t, uint64_t>> applied;  // lines, and the bytes read before them
    uint64_t lost;
};

// Runs a script the way a reader does: due changes before each byte, the rest after an empty read.
void run(const std::vector<Step>& script, std::vector<std::pair<uint32_t, uint64_t>>* applied, LineOrder* o) {
    uint32_t lines = 0;
    for (const Step& s : script) {
        if (s.op == 'e') line_order_event(o, s.ev);
        if (s.op == 'b') {
            line_order_read_begins(o);
            while (line_order_due(o, &lines)) applied->emplace_back(lines, o->rx_count);
            line_order_byte(o);
        }
        if (s.op == '0') {
            line_order_read_begins(o);
            while (line_order_settle(o, &lines)) applied->emplace_back(lines, o->rx_count);
        }
    }
}

std::vector<Step> times(int n, Step s) { return std::vector<Step>(static_cast<size_t>(n), s); }
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(LineOrder, ChangesApplyWhereTheHostMadeThem) {
    const OrderCase cases[] = {
        // The change came before the bytes written ahead of it were read: it waits for them, for
        // as long as the reader takes (a loaded machine once made the slave take it early).
        {"late bytes", cat({{ev(1, 0, 0), ev(1, 2, 3)}, times(5, bytes_read())}), {{0, 0}, {2, 3}}, 0},
        // Bytes read in pieces with empty reads between: only a change that had arrived before
        // an empty read may settle on it.
        {"pieces", cat({{ev(1, 0, 0), bytes_read(), empty_read(), ev(1, 2, 2), bytes_read(), bytes_read()}}),
         {{0, 0}, {2, 2}}, 0},
        // The host counted bytes that never came (purged, or spoiled away): an empty read after
        // the change shows they are gone; it applies there and later stamps stay in step.
        {"lost bytes", cat({{ev(1, 0, 0), bytes_read(), ev(1, 2, 4), empty_read(), ev(1, 0, 6)},
                            times(3, bytes_read())}),
         {{0, 0}, {2, 4}, {0, 6}}, 3},
        // Several changes at one place apply in the order they were made.
        {"same place", cat({{ev(1, 1, 2), ev(1, 3, 2), ev(1, 1, 2)}, times(3, bytes_read())}),
         {{1, 2}, {3, 2}, {1, 2}}, 0},
        // A reopened port counts from 0 again: its changes come after every byte of the closed
        // session, even when all of them arrive before any byte is read.
        {"reopened", cat({{ev(1, 0, 0), ev(1, 0, 5, true), ev(2, 0, 0), ev(2, 2, 2)}, times(8, bytes_read())}),
         {{0, 0}, {0, 5}, {2, 7}}, 0},
        // A session whose process died sends no close: the next one starts where the reader
        // has got to.
        {"died", cat({{ev(1, 0, 0)}, times(3, bytes_read()), {ev(2, 0, 0), ev(2, 2, 1)}, times(2, bytes_read())}),
         {{0, 0}, {0, 3}, {2, 4}}, 0},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LineOrder o;
        std::vector<std::pair<uint32_t, uint64_t>> applied;
        run(c.script, &applied, &o);
        EXPECT_EQ(applied, c.applied);
        EXPECT_EQ(o.lost_bytes, c.lost);
        EXPECT_TRUE(o.pending.empty());
    }
}

}  // namespace
