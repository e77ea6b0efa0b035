// qorn_host reads a slave string with a copy of the library's keyword table (it cannot link the
// library's openers): the copy names the same keywords in the same order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/slave_openers.h"
#include "tools/host/host_hints.h"

namespace {

TEST(HostKeywords, TheHostReadsTheLibrarysKeywordsInItsOrder) {
    std::vector<std::string> library;
    for (const SISlaveKeyword* k = SISlaveKeywords(); k->keyword != nullptr; ++k) library.push_back(k->keyword);
    EXPECT_EQ(host_slave_keywords(), library);
}

}  // namespace
