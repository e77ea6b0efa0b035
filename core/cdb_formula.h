// Formulas of the CDB: byte tokens in infix order, reduced in place (innermost brackets first;
// per group multiplicative, then additive, then logical and shift operators, left to right).
#pragma once
#include <cstddef>
#include <cstdint>

enum FormulaToken : uint8_t {
    FT_EMPTY = 0,
    FT_AND = 9,
    FT_OR = 10,
    FT_XOR = 11,
    FT_SHL = 12,
    FT_SHR = 13,
    FT_ADD = 14,
    FT_SUB = 15,
    FT_MUL = 16,
    FT_DIV = 17,
    FT_MOD = 18,
    FT_OPEN = 20,
    FT_CLOSE = 21,
    FT_PARAM8 = 22,
    FT_PARAM16 = 23,
    FT_VAR = 24,
    FT_PARAM32 = 25,
    FT_SIGNED = 26,
    FT_TABLE = 27,
};

constexpr int kFormulaMaxTokens = 100;
constexpr int kFormulaMaxVars = 10;
constexpr int kFormulaMaxParams = 10;

// The formula error word: 0 good, 1 division or remainder by 0, 2 lookup-table index out of
// range, 3 a formula or request that does not fit the work record (or names a slot beyond it).
constexpr uint32_t kFormulaErrDivZero = 1;
constexpr uint32_t kFormulaErrTableIndex = 2;
constexpr uint32_t kFormulaErrMalformed = 3;
extern uint32_t g_cdb_formula_error;

// The item of a lookup table chosen for the request's variant word: u16 element count, u8
// element kind (0 unsigned bytes, else signed 16-bit words), then the elements. Null when the
// table does not exist; *length is the number of bytes the item may be read for.
struct FormulaTables {
    const uint8_t* (*item)(const void* ctx, uint16_t table, uint16_t variant, size_t* length);
    const void* ctx;
};

struct FormulaWork {
    int32_t vars[kFormulaMaxVars];
    int32_t params[kFormulaMaxParams];
    uint8_t tokens[kFormulaMaxTokens];
    uint16_t token_count;
    FormulaTables tables;  // the request's ECU tables (from its signal descriptor)
    uint16_t variant;
};

// Loads the work record; kFormulaErrMalformed when the formula or the request does not fit it.
uint32_t FormulaLoad(FormulaWork* w, const uint8_t* tokens, size_t token_count, const int32_t* vars,
                     size_t var_count, const uint16_t* params, size_t param_count);
// Evaluates the loaded formula; the error word tells of faults met on the way.
int32_t FormulaEvaluate(FormulaWork* w);
