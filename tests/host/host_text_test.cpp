// The host shows the library's single-byte letters readably on a UTF-8 terminal.
#include <gtest/gtest.h>

#include <string>

#include "tools/host/host_text.h"

namespace {

TEST(HostText, SingleByteLettersShowAsUtf8) {
    struct {
        const char* in;
        const char* utf8;
    } const cases[] = {
        {"ung\xFCltige AT-Daten-Index", "ung\xC3\xBCltige AT-Daten-Index"},
        {"Unterprogrammstack-\x9A" "berlauf", "Unterprogrammstack-\xC3\x9C" "berlauf"},
        {"plain", "plain"},
        {"a\x81z", "a?z"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_shown_text(c.in, true), c.utf8) << c.in;
        EXPECT_EQ(host_shown_text(c.in, false), c.in);  // another terminal gets the bytes
    }
    EXPECT_EQ(host_shown_text(nullptr, true), "");
}

}  // namespace
