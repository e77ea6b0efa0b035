/*
 * Feeds token lists to the formula evaluator and checks the value together with the error code.
 * Each case goes through evaluate(), which loads tokens, variables and parameters into a new work
 * record, attaches the test's lookup tables and evaluates. A load error comes back as a return
 * code, an evaluation error through the global g_cdb_formula_error, and evaluate() turns both into
 * one result. The tests cover precedence, rounding and signs, then the limits of the record, then
 * unbalanced and deeply chained input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/cdb_formula.h"

namespace {

using Tokens = std::vector<uint8_t>;

// Lookup tables of the test: table 1 holds signed words {100, -200, 300}, table 20 bytes {7, 8}.
const uint8_t kTable1[] = {3, 0, 1, 100, 0, 0x38, 0xFF, 0x2C, 0x01};
// An item starts with its element count, low byte first, and a kind byte, 0 for bytes and 1 for
// signed words. In table 1 the bytes 0x38 0xFF are 0xFF38, which is -200, and 0x2C 0x01 is 300.
const uint8_t kTable20[] = {2, 0, 0, 7, 8};
const uint8_t kShort[] = {5, 0, 0, 1};  // claims 5 bytes, holds 1

// The lookup the evaluator calls for a table token. The length covers the three head bytes too, so
// the evaluator can compare the count with what is really there; an unknown table gives null and
// leaves the length unset.
const uint8_t* table_item(const void*, uint16_t table, uint16_t, size_t* length) {
    switch (table) {
        case 1: *length = sizeof kTable1; return kTable1;
        case 20: *length = sizeof kTable20; return kTable20;
        case 3: *length = sizeof kShort; return kShort;
        default: return nullptr;
    }
}

struct Case {
    const char* what;
    Tokens tokens;
    // Variables are 32 bits wide and signed, parameters 16 bits and unsigned, so a negative
    // parameter needs a signed marker: 0xFFF9 is -7 with it and 65529 without.
    std::vector<int32_t> vars;
    std::vector<uint16_t> params;
    int32_t value;
    uint32_t error;
};

constexpr uint8_t P8 = FT_PARAM8, P16 = FT_PARAM16, P = FT_PARAM32, V = FT_VAR, T = FT_TABLE;
constexpr uint8_t ADD = FT_ADD, SUB = FT_SUB, MUL = FT_MUL, DIV = FT_DIV, MOD = FT_MOD, AND = FT_AND,
                  OR = FT_OR, SHL = FT_SHL, SHR = FT_SHR, XOR = FT_XOR, S = FT_SIGNED, O = FT_OPEN,
                  C = FT_CLOSE;

// Returns the value and sets *error on both paths; when loading fails nothing is evaluated and the
// value is 0.
int32_t evaluate(const Case& c, uint32_t* error) {
    FormulaWork w{};
    // The error is global, so without this an error from one case would show up in the next.
    g_cdb_formula_error = 0;
    uint32_t load = FormulaLoad(&w, c.tokens.data(), c.tokens.size(), c.vars.data(), c.vars.size(),
                                c.params.data(), c.params.size());
    if (load != 0) {
        *error = load;
        return 0;
    }
    w.tables = {table_item, nullptr};
    int32_t v = FormulaEvaluate(&w);
    *error = g_cdb_formula_error;
    return v;
}

TEST(Formula, KnownResults) {
    // Some rows tell two rules apart by their value. 1 OR 2 AND 2 is 2 from left to right, but 3
    // if AND came first. Halves round away from zero: 7 / 2 gives 4, -7 / 2 gives -4, and 65529 /
    // 2 gives 32765. In "product stored in the slot" 5 * 2 = 10 replaces parameter 0, so adding it
    // again gives 20, not 15. Where an error is expected, the value is still fixed: 9 / 0 keeps 9.
    const Case cases[] = {
        {"multiplication before subtraction", {P, 0, SUB, P, 1, MUL, P, 2}, {}, {10, 2, 3}, 4, 0},
        {"subtraction left to right", {P, 0, SUB, P, 1, SUB, P, 2}, {}, {20, 5, 3}, 12, 0},
        {"OR and AND in one class, left to right", {P, 0, OR, P, 1, AND, P, 2}, {}, {1, 2, 2}, 2, 0},
        {"addition before shift", {P, 0, SHL, P, 1, ADD, P, 2}, {}, {1, 1, 1}, 4, 0},
        {"logical shift right", {V, 0, SHR, P, 0}, {-16}, {28}, 15, 0},
        {"xor", {P, 0, XOR, P, 1}, {}, {0xF0F0, 0x0FF0}, 0xFF00, 0},
        {"brackets first", {O, P, 0, ADD, P, 1, C, MUL, P, 2}, {}, {1, 2, 3}, 9, 0},
        {"nested brackets",
         {O, O, P, 0, ADD, P, 1, C, MUL, O, P, 2, SUB, P, 3, C, C, DIV, P, 4},
         {},
         {1, 2, 9, 4, 5},
         3,
         0},
        {"7 / 2 rounds up", {P, 0, DIV, P, 1}, {}, {7, 2}, 4, 0},
        {"5 / 2 rounds up", {P, 0, DIV, P, 1}, {}, {5, 2}, 3, 0},
        {"signed -7 / 2", {S, P16, 0, DIV, P, 1}, {}, {0xFFF9, 2}, -4, 0},
        {"unsigned 0xFFF9 / 2", {P16, 0, DIV, P, 1}, {}, {0xFFF9, 2}, 32765, 0},
        {"signed byte sign-extends", {S, P8, 0, ADD, P, 1}, {}, {0x80, 1}, -127, 0},
        {"signed divisor", {P, 0, DIV, S, P16, 1}, {}, {9, 0xFFFD}, -3, 0},
        {"several markers count as one", {S, S, P16, 0, DIV, P, 1}, {}, {0xFFF9, 2}, -4, 0},
        {"remainder ignores the signed marks", {S, P16, 0, MOD, P, 1}, {}, {0xFFF9, 10}, 65529 % 10, 0},
        {"product stored in the slot", {P, 0, MUL, V, 0, ADD, P, 0}, {2}, {5}, 20, 0},
        {"division by zero keeps the dividend", {P, 0, DIV, P, 1}, {}, {9, 0}, 9, kFormulaErrDivZero},
        {"remainder by zero", {P, 0, MOD, P, 1}, {}, {9, 0}, 0, kFormulaErrDivZero},
        {"rounding cannot wrap", {V, 0, DIV, V, 1}, {-1, -1}, {}, 1, 0},
        {"table element", {T, 1, P, 0, ADD, V, 0}, {1}, {1}, -199, 0},
        {"table element as right operand", {V, 0, ADD, T, 1, P, 0}, {1}, {2}, 301, 0},
        {"table index from a bracket", {T, 1, O, P, 0, ADD, P, 1, C}, {}, {1, 1}, 300, 0},
        {"table number 20 is not a bracket", {T, 20, P, 0, MUL, V, 0}, {3}, {1}, 24, 0},
        {"table index equal to the count", {T, 1, P, 0}, {}, {3}, 0, kFormulaErrTableIndex},
        {"unknown table", {T, 9, P, 0}, {}, {0}, 0, kFormulaErrTableIndex},
        {"item shorter than its count", {T, 3, P, 0}, {}, {2}, 0, kFormulaErrTableIndex},
        {"operator without right operand", {P, 0, ADD}, {}, {6}, 6, 0},
        {"empty formula", {}, {}, {}, 0, 0},
        {"only empties", {0, 0, 0}, {}, {}, 0, 0},
        {"starts with an operator", {ADD, P, 0}, {}, {6}, 0, 0},
        {"slot beyond the work record", {P, 10, ADD, P, 0}, {}, {1}, 0, kFormulaErrMalformed},
        {"token pair cut at the end", {P, 0, ADD, P}, {}, {1}, 1, kFormulaErrMalformed},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so an error that was never set would be noticed.
        uint32_t error = 99;
        EXPECT_EQ(evaluate(c, &error), c.value) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// One entry more than the record holds must be refused when loading, for tokens, parameters and
// variables alike, while lists of exactly the maximum size still work.
TEST(Formula, WorkRecordLimitsAreRefused) {
    const Tokens too_many(kFormulaMaxTokens + 1, FT_EMPTY);
    const std::vector<uint16_t> eleven(kFormulaMaxParams + 1, 1);
    const std::vector<int32_t> eleven_vars(kFormulaMaxVars + 1, 1);
    uint32_t error = 0;
    EXPECT_EQ(evaluate({"101 tokens", too_many, {}, {}, 0, 0}, &error), 0);
    EXPECT_EQ(error, kFormulaErrMalformed);
    evaluate({"11 parameters", {P, 0}, {}, eleven, 0, 0}, &error);
    EXPECT_EQ(error, kFormulaErrMalformed);
    evaluate({"11 variables", {V, 0}, eleven_vars, {}, 0, 0}, &error);
    EXPECT_EQ(error, kFormulaErrMalformed);
    // Exactly at the limits is fine.
    Tokens full(kFormulaMaxTokens, FT_EMPTY);
    full[0] = P;
    // Slot 9 is the last of the ten parameters, so the 77 is read from the very edge of the
    // record; the remaining 98 tokens are empties and change nothing.
    full[1] = 9;
    std::vector<uint16_t> ten(kFormulaMaxParams, 0);
    ten[9] = 77;
    EXPECT_EQ(evaluate({"limits", full, std::vector<int32_t>(kFormulaMaxVars, 0), ten, 0, 0}, &error), 77);
    EXPECT_EQ(error, 0u);
}

TEST(Formula, DeepNestingAndAHundredTokensStayBounded) {
    // 50 open brackets without partners, then an operand: nothing reads outside the record.
    Tokens t(kFormulaMaxTokens, FT_OPEN);
    // Positions 0 to 97 keep the open bracket and the last two form the operand, which must still
    // come out as 42.
    t[98] = P;
    t[99] = 0;
    uint32_t error = 0;
    EXPECT_EQ(evaluate({"unbalanced", t, {}, {42}, 42, 0}, &error), 42);
    // A chain of table elements indexing each other ends without recursion running away.
    Tokens chain;
    // 40 table pairs and the final operand make 82 tokens, which is within the limit, so the chain
    // is loaded and evaluated. The innermost lookup, index 0 of table 20, gives 7, and 7 is no
    // valid index into a table of two elements.
    for (int i = 0; i < 40; ++i) {
        chain.push_back(T);
        chain.push_back(20);
    }
    chain.push_back(P);
    chain.push_back(0);
    evaluate({"chain", chain, {}, {0}, 0, 0}, &error);
    // Only the presence of an error is fixed, not which one.
    EXPECT_NE(error, 0u);
}

}  // namespace
