/*
 * Checks formula evaluation against a database image built in memory. SetUp writes two ECUs and
 * installs the image, which has to happen before any lookup; Eval then runs one formula and
 * returns just the bytes the evaluator reports as written. Expr and TextList encode the formulas
 * and Value the expected record, so a change to either byte layout has to be made in these helpers
 * too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cdb_formula_eval.h"
#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t P16 = FT_PARAM16, V = FT_VAR, T = FT_TABLE, S = FT_SIGNED;

// An expression formula record: tokens, variables, signed byte, extra word, text.
Bytes Expr(const Bytes& tokens, const std::vector<int32_t>& vars, int8_t sb, uint16_t extra, const std::string& text) {
    // Multi-byte values go in low byte first, and both counts are single bytes. Expr({P16, 0}, {},
    // -2, 0, "a") gives 2, P16, 0, 0, 0xFE, 0, 0, 'a', 0.
    Bytes b = {uint8_t(tokens.size())};
    b.insert(b.end(), tokens.begin(), tokens.end());
    b.push_back(uint8_t(vars.size()));
    for (int32_t v : vars)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    b.push_back(uint8_t(sb));
    b.push_back(uint8_t(extra));
    b.push_back(uint8_t(extra >> 8));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

Bytes TextList(const std::vector<uint16_t>& words, const Bytes& indexes) {
    // The leading 0 stands where Expr puts its token count. The words follow the four header
    // bytes, then one text index per byte; indexes {1, 0} put "two" before "one".
    Bytes b = {0, uint8_t(words.size()), 0, 0};
    for (uint16_t w : words) b.push_back(uint8_t(w)), b.push_back(uint8_t(w >> 8));
    b.insert(b.end(), indexes.begin(), indexes.end());
    return b;
}

// The values are positions in F's formula list in SetUp, so both must change together. ECU L has
// its own list, addressed with plain 0 and 1.
enum Formula : uint16_t { kPrecedence, kTexts, kNoTexts, kTable, kDivZero, kText99, kText100, kTooManyTokens,
                          kTooManyVars, kSignedDiv, kTableVariant };

class FormulaEval : public ::testing::Test {
protected:
    void SetUp() override {
        cdbw::Cdb c;
        c.series_names = {"S0"};
        c.cards.resize(1);
        cdbw::Ecu f;
        f.name = "F";
        f.signals = {{"Sig", {cdbw::SignalItem{}}}};
        f.texts = {"one", "two"};
        // The first item of table 1 holds three signed words, 100, -200 (0x38 0xFF) and 300. The
        // second, picked by variant 5, holds the single byte 42.
        f.lookup_tables = {{{0, 0, {0, 0, 0}}},
                           {{0, 0, {3, 0, 1, 100, 0, 0x38, 0xFF, 0x2C, 0x01}}, {5, 0, {1, 0, 0, 42}}}};
        f.formulas = {
            Expr({P16, 0, FT_SUB, P16, 1, FT_MUL, P16, 2}, {}, -2, 0, "prec"),
            TextList({0x1111, 0x2222}, {1, 0}),
            TextList({}, {}),
            Expr({T, 1, P16, 0, FT_ADD, V, 0}, {5}, 0, 0, "tab"),
            Expr({P16, 0, FT_DIV, P16, 1}, {}, 0, 0, "div"),
            Expr({P16, 0}, {}, 0, 0, std::string(91, 'a')),   // 7 + 92 = 99 bytes
            Expr({P16, 0}, {}, 0, 0, std::string(92, 'b')),   // 100: cut to 98
            Expr(Bytes(101, 0), {}, 0, 0, "x"),
            Expr({P16, 0}, std::vector<int32_t>(11, 1), 0, 0, "x"),
            Expr({S, P16, 0, FT_DIV, V, 0}, {2}, 0, 0, "sdiv"),
            Expr({T, 1, P16, 0}, {}, 0, 0, "var"),
        };
        // L keeps F's texts because it is copied before its formulas are replaced. With flag90 set
        // its records have types 5 and 6, which also carry the extra word or the list words.
        cdbw::Ecu l = f;
        l.name = "L";
        l.flag90 = 1;
        l.formulas = {Expr({P16, 0, FT_ADD, V, 0}, {1}, -3, 0xBEEF, "long"), TextList({0x1111, 0x2222}, {0, 1})};
        c.ecus = {f, l};
        image_ = cdbw::BuildImage(c);
        ASSERT_EQ(CdbSetImage(image_.data(), uint32_t(image_.size())), 0);
    }
    Bytes Eval(uint16_t ecu, uint16_t formula, std::vector<uint16_t> params, uint32_t* error, uint16_t variant = 0) {
        uint8_t rec[kCdbFormulaRecordSize];
        // A stale 0xCC cannot pass as a terminator, and a length left at 0xFFFF fails the check
        // below.
        std::memset(rec, 0xCC, sizeof rec);
        uint16_t len = 0xFFFF;
        *error = CdbEvalFormula(rec, ecu, 0, variant, formula, params.data(), uint16_t(params.size()), &len, 1);
        EXPECT_LE(len, kCdbFormulaRecordSize);
        EXPECT_EQ(rec[99] == 0 || len < 99, true);
        // EXPECT_LE does not stop the test, so the copy is clamped to the buffer as well.
        return Bytes(rec, rec + std::min<size_t>(len, sizeof rec));
    }
    Bytes image_;
};

Bytes Value(int32_t v, int16_t sb, const std::string& text) {
    // The value takes four bytes and the signed byte is widened to 16 bits, both low byte first:
    // -195 becomes 3D FF FF FF, and -2 becomes FE FF.
    Bytes b = {3};
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
    b.push_back(uint8_t(sb));
    b.push_back(uint8_t(uint16_t(sb) >> 8));
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

TEST_F(FormulaEval, RecordsOfKnownFormulas) {
    struct Case {
        const char* what;
        uint16_t ecu, formula;
        std::vector<uint16_t> params;
        uint16_t variant;
        Bytes record;
        uint32_t error;
    };
    // Worked values: 10 - 2 * 3 = 4; table word -200 + 5 = -195; index 3 in a table of three adds
    // 0, leaving 5 with error 2. Halves round away from zero: 7 / 2 gives 4, and 0xFFF9, read as
    // -7, gives -4.
    const Case cases[] = {
        {"multiplication first", 0, kPrecedence, {10, 2, 3}, 0, Value(4, -2, "prec"), 0},
        {"table element plus variable", 0, kTable, {1}, 0, Value(-195, 0, "tab"), 0},
        {"table element of the variant's item", 0, kTableVariant, {0}, 5, Value(42, 0, "var"), 0},
        {"table index equal to the count", 0, kTable, {3}, 0, Value(5, 0, "tab"), 2},
        {"division by zero keeps the dividend", 0, kDivZero, {9, 0}, 0, Value(9, 0, "div"), 1},
        {"rounded half up", 0, kDivZero, {7, 2}, 0, Value(4, 0, "div"), 0},
        {"signed division", 0, kSignedDiv, {0xFFF9}, 0, Value(-4, 0, "sdiv"), 0},
        {"text list", 0, kTexts, {}, 0, {4, 2, 0, 't', 'w', 'o', 0, 'o', 'n', 'e', 0}, 0},
        {"empty text list", 0, kNoTexts, {}, 0, {4, 0, 0}, 0},
        {"long value", 1, 0, {2}, 0, {5, 3, 0, 0, 0, 0xFD, 0xFF, 0xEF, 0xBE, 'l', 'o', 'n', 'g', 0}, 0},
        {"long text list", 1, 1, {}, 0, {6, 2, 0, 0x11, 0x11, 0x22, 0x22, 'o', 'n', 'e', 0, 't', 'w', 'o', 0}, 0},
    };
    for (const auto& c : cases) {
        // 99 matches no expected code, so an error that is not written shows up.
        uint32_t error = 99;
        EXPECT_EQ(Eval(c.ecu, c.formula, c.params, &error, c.variant), c.record) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(g_cdb_formula_error, c.error) << c.what;
    }
}

TEST_F(FormulaEval, TextsAtTheRecordLimit) {
    uint32_t error = 0;
    Bytes whole = Eval(0, kText99, {1}, &error);
    ASSERT_EQ(whole.size(), 99u);
    EXPECT_EQ(whole[98], 0);
    // The full record would be 7 + 93 = 100 bytes. Cutting it to 98 drops the terminator and one
    // 'b', so there is no closing zero within the length.
    Bytes cut = Eval(0, kText100, {1}, &error);
    ASSERT_EQ(cut.size(), 98u);
    EXPECT_EQ(cut[97], 'b');
}

TEST_F(FormulaEval, WhatDoesNotFitTheWorkRecordIsRefused) {
    uint32_t error = 0;
    EXPECT_TRUE(Eval(0, kTooManyTokens, {1}, &error).empty());
    EXPECT_EQ(error, kFormulaErrMalformed);
    EXPECT_TRUE(Eval(0, kTooManyVars, {1}, &error).empty());
    EXPECT_EQ(error, kFormulaErrMalformed);
    // The formula itself is valid; it is the eleven parameter words that are too many.
    EXPECT_TRUE(Eval(0, kPrecedence, std::vector<uint16_t>(11, 1), &error).empty());
    EXPECT_EQ(error, kFormulaErrMalformed);
    EXPECT_TRUE(Eval(0, 500, {1}, &error).empty());  // beyond the formula table
    EXPECT_EQ(error, kFormulaErrMalformed);
    EXPECT_TRUE(Eval(7, 0, {1}, &error).empty());  // no such ECU
    EXPECT_EQ(error, kFormulaErrMalformed);
}

TEST_F(FormulaEval, BySignalTokenAndErValues) {
    uint16_t ecu = 0, token = 0;
    ASSERT_EQ(CdbSignalToken("F", "Sig", &ecu, &token), 0);
    const uint16_t p[] = {10, 2, 3};
    uint32_t value = 0xAAAA;
    EXPECT_EQ(CdbEvalErFormula(ecu, token, 0, kPrecedence, p, 3, &value, 0), 0u);
    EXPECT_EQ(value, 4u);
    EXPECT_EQ(CdbEvalErFormula(ecu, token, 0, kTexts, p, 3, &value, 0), 0u);
    EXPECT_EQ(value, 4u);  // a text list leaves the value alone
    const uint16_t z[] = {1, 0};
    // 1 / 0 keeps the dividend, so the value is written although an error is returned.
    EXPECT_EQ(CdbEvalErFormula(ecu, token, 0, kDivZero, z, 2, &value, 0), kFormulaErrDivZero);
    EXPECT_EQ(value, 1u);
}

}  // namespace
