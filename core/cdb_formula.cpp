/*
 * Computes a formula by rewriting its own tokens: bracket groups are reduced from the inside out,
 * a result goes into the slot of the left operand, and the tokens used up are blanked until one
 * operand is left to read. The work record is consumed by this and must be loaded again for
 * another evaluation. Faults do not stop the work; they go into g_cdb_formula_error, which the
 * caller has to clear beforehand. The caller also sets tables and variant, which FormulaLoad
 * leaves alone.
 */
#include "core/cdb_formula.h"

#include <cstring>

uint32_t g_cdb_formula_error = 0;

namespace {

// Table elements may index through further table elements; a chain this deep is malformed.
constexpr int kMaxTableNesting = 8;

bool is_param(uint8_t t) { return t == FT_PARAM8 || t == FT_PARAM16 || t == FT_PARAM32; }
bool is_operand(uint8_t t) { return is_param(t) || t == FT_VAR || t == FT_TABLE; }

// The last class relies on FT_AND to FT_SHR being consecutive values, and its operators share one
// rank: 1 | 2 & 2 gives (1 | 2) & 2 = 2, not 3 as in C.
bool in_class(uint8_t op, int cls) {
    switch (cls) {
        case 0: return op == FT_MUL || op == FT_DIV || op == FT_MOD;
        case 1: return op == FT_ADD || op == FT_SUB;
        default: return op >= FT_AND && op <= FT_SHR;
    }
}

void set_error(uint32_t e) { g_cdb_formula_error = e; }

int skip_empty(const FormulaWork* w, int pos, int end) {
    while (pos < end && w->tokens[pos] == FT_EMPTY) ++pos;
    return pos;
}

// The slot an operand reads or writes; null for a slot beyond the work record.
int32_t* slot_of(FormulaWork* w, int pos) {
    if (pos + 1 >= w->token_count) return nullptr;
    uint8_t slot = w->tokens[pos + 1];
    uint8_t kind = w->tokens[pos];
    if (is_param(kind)) return slot < kFormulaMaxParams ? &w->params[slot] : nullptr;
    if (kind == FT_VAR) return slot < kFormulaMaxVars ? &w->vars[slot] : nullptr;
    return nullptr;
}

// Position of a table element's index operand, or -1.
int index_operand(const FormulaWork* w, int pos) {
    // Blanks may lie before the index, because an index in brackets has by now shrunk to one
    // operand among empty tokens.
    int idx = skip_empty(w, pos + 2, w->token_count);
    return (idx < w->token_count && is_operand(w->tokens[idx])) ? idx : -1;
}

// First position behind an operand (a table element takes its index operand along).
int operand_end(const FormulaWork* w, int pos, int depth = 0) {
    if (w->tokens[pos] != FT_TABLE) return pos + 2;
    int idx = index_operand(w, pos);
    if (idx < 0 || depth >= kMaxTableNesting) return pos + 2;
    return operand_end(w, idx, depth + 1);
}

int32_t read_operand(FormulaWork* w, int pos, int depth = 0);

int32_t read_table_element(FormulaWork* w, int pos, int depth) {
    int idx_pos = index_operand(w, pos);
    if (idx_pos < 0 || depth >= kMaxTableNesting || w->tables.item == nullptr) {
        set_error(kFormulaErrMalformed);
        return 0;
    }
    // -1 becomes 65535 here, which no 16-bit count admits.
    uint16_t index = static_cast<uint16_t>(read_operand(w, idx_pos, depth + 1));
    size_t length = 0;
    const uint8_t* item = w->tables.item(w->tables.ctx, w->tokens[pos + 1], w->variant, &length);
    if (item == nullptr || length < 3) {
        set_error(kFormulaErrTableIndex);
        return 0;
    }
    uint16_t count = static_cast<uint16_t>(item[0] | item[1] << 8);
    bool words = item[2] != 0;
    // Three header bytes precede the elements: word element 2 fills bytes 7 and 8, so the item
    // must offer at least 9 bytes.
    size_t element_size = words ? 2 : 1;
    // An item shorter than its count holds only the elements that fit.
    if (index >= count || 3 + (static_cast<size_t>(index) + 1) * element_size > length) {
        set_error(kFormulaErrTableIndex);
        return 0;
    }
    const uint8_t* e = item + 3 + static_cast<size_t>(index) * element_size;
    if (!words) return e[0];
    return static_cast<int16_t>(static_cast<uint16_t>(e[0] | e[1] << 8));
}

int32_t read_operand(FormulaWork* w, int pos, int depth) {
    if (pos + 1 >= w->token_count) {
        set_error(kFormulaErrMalformed);
        return 0;
    }
    if (w->tokens[pos] == FT_TABLE) return read_table_element(w, pos, depth);
    int32_t* slot = slot_of(w, pos);
    if (slot == nullptr) {
        set_error(kFormulaErrMalformed);
        return 0;
    }
    return *slot;
}

void empty_operand(FormulaWork* w, int pos, int depth = 0) {
    // Looked up before the kind byte is blanked, since that byte tells whether there is an index.
    // An index left behind would be taken for an operand of its own.
    int idx = w->tokens[pos] == FT_TABLE ? index_operand(w, pos) : -1;
    w->tokens[pos] = FT_EMPTY;
    if (pos + 1 < w->token_count) w->tokens[pos + 1] = FT_EMPTY;
    if (idx >= 0 && depth < kMaxTableNesting) empty_operand(w, idx, depth + 1);
}

// A table element takes the result in its index operand's slot, which moves into its place.
void store_result(FormulaWork* w, int pos, int32_t r, int depth = 0) {
    if (w->tokens[pos] == FT_TABLE) {
        // A table element has no slot to write. Table 4 indexed by parameter 1 becomes parameter 1
        // holding r, followed by two blanks; nested tables repeat the move until a slot is
        // reached.
        int idx = index_operand(w, pos);
        if (idx < 0 || depth >= kMaxTableNesting) {
            set_error(kFormulaErrMalformed);
            return;
        }
        w->tokens[pos] = w->tokens[idx];
        w->tokens[pos + 1] = w->tokens[idx + 1];
        w->tokens[idx] = FT_EMPTY;
        w->tokens[idx + 1] = FT_EMPTY;
        store_result(w, pos, r, depth + 1);
        return;
    }
    if (int32_t* slot = slot_of(w, pos)) {
        *slot = r;
    } else {
        set_error(kFormulaErrMalformed);
    }
}

struct Operand {
    int pos;  // -1: none before the end
    bool is_signed;
};

// Skips empty tokens and signed markers (emptied as they are met) up to the next token.
Operand find_operand(FormulaWork* w, int pos, int end) {
    bool marked = false;
    while (pos < end && (w->tokens[pos] == FT_EMPTY || w->tokens[pos] == FT_SIGNED)) {
        if (w->tokens[pos] == FT_SIGNED) {
            marked = true;
            w->tokens[pos] = FT_EMPTY;
        }
        ++pos;
    }
    if (pos >= end) return {-1, false};
    uint8_t kind = w->tokens[pos];
    // Widens a narrow parameter in place: 0xF0 as FT_PARAM8 becomes -16, and the kind changes to
    // FT_PARAM32 to match. The marker is gone afterwards, so a later call returns false for
    // is_signed but still finds the widened value.
    if (marked && (kind == FT_PARAM8 || kind == FT_PARAM16)) {
        if (int32_t* slot = slot_of(w, pos)) {
            uint32_t v = static_cast<uint32_t>(*slot);
            if (kind == FT_PARAM8 && (v & 0x80u)) v |= 0xFFFFFF00u;
            if (kind == FT_PARAM16 && (v & 0x8000u)) v |= 0xFFFF0000u;
            *slot = static_cast<int32_t>(v);
            w->tokens[pos] = FT_PARAM32;
        }
    }
    return {pos, marked};
}

// Two negative operands flip the sign twice and cancel out. Unsigned negation also holds for
// 0x80000000, whose magnitude does not fit an int32_t.
uint32_t magnitude(uint32_t v, bool is_signed, int& sign) {
    if (is_signed && static_cast<int32_t>(v) < 0) {
        sign = -sign;
        return 0u - v;
    }
    return v;
}

uint32_t apply_op(uint8_t op, uint32_t a, uint32_t b, bool a_signed, bool b_signed) {
    switch (op) {
        case FT_AND: return a & b;
        case FT_OR: return a | b;
        case FT_XOR: return a ^ b;
        // A shift of a 32-bit value by 32 or more is undefined in C++, hence the modulo: 33 shifts
        // by 1.
        case FT_SHL: return a << (b % 32);
        case FT_SHR: return a >> (b % 32);
        case FT_ADD: return a + b;
        case FT_SUB: return a - b;
        case FT_MUL: return a * b;
        case FT_DIV: {
            if (b == 0) {
                set_error(kFormulaErrDivZero);
                // The work goes on with divisor 1, so a / 0 yields a, with the error word set.
                b = 1;
            }
            int sign = 1;
            // Working on magnitudes rounds halves away from zero: 7 / 2 gives (7 + 1) / 2 = 4 and
            // a signed -7 / 2 gives -4.
            uint64_t ua = magnitude(a, a_signed, sign);
            uint64_t ub = magnitude(b, b_signed, sign);
            // Rounded half up, in 64 bits so that a + b / 2 cannot wrap.
            uint32_t q = static_cast<uint32_t>((ua + ub / 2) / ub);
            return sign < 0 ? 0u - q : q;
        }
        case FT_MOD:
            if (b == 0) {
                set_error(kFormulaErrDivZero);
                b = 1;
            }
            return a % b;
        default: return a;
    }
}

// One pass for one operator class. For 2 + 3 * 4, class 0 steps over the plus and stores 12 in the
// slot of 3; class 1 then stores 14 in the slot of 2.
void reduce_class(FormulaWork* w, int start, int end, int cls) {
    int cur = start;
    while (cur < end) {
        Operand left = find_operand(w, cur, end);
        if (left.pos < 0) return;
        if (!is_operand(w->tokens[left.pos])) {
            cur = left.pos + 1;
            continue;
        }
        int op_pos = skip_empty(w, operand_end(w, left.pos), end);
        if (op_pos >= end) return;
        uint8_t op = w->tokens[op_pos];
        if (!in_class(op, cls)) {
            cur = op_pos + 1;
            continue;
        }
        Operand right = find_operand(w, op_pos + 1, end);
        if (right.pos < 0 || !is_operand(w->tokens[right.pos])) return;  // no right operand
        uint32_t a = static_cast<uint32_t>(read_operand(w, left.pos));
        uint32_t b = static_cast<uint32_t>(read_operand(w, right.pos));
        uint32_t r = apply_op(op, a, b, left.is_signed, right.is_signed);
        store_result(w, left.pos, static_cast<int32_t>(r));
        w->tokens[op_pos] = FT_EMPTY;
        empty_operand(w, right.pos);
        // Staying at the left operand feeds its result to the next operator: 20 - 5 - 3 becomes 15
        // - 3 = 12.
        cur = left.pos;
    }
}

// Reduces the group that starts at `start`; returns the position behind its end.
int reduce_group(FormulaWork* w, int start) {
    int end = w->token_count;
    int i = start;
    while (i < w->token_count) {
        uint8_t t = w->tokens[i];
        if (t == FT_OPEN) {
            w->tokens[i] = FT_EMPTY;
            // The inner call blanks its closing bracket too, so this scan does not take it for its
            // own.
            reduce_group(w, i + 1);
            ++i;
        } else if (t == FT_CLOSE) {
            w->tokens[i] = FT_EMPTY;
            end = i;
            break;
        } else {
            // An operand's second byte is a slot or table number, never a bracket.
            i += is_operand(t) ? 2 : 1;
        }
    }
    for (int cls = 0; cls < 3; ++cls) reduce_class(w, start, end, cls);
    return end;
}

}  // namespace

uint32_t FormulaLoad(FormulaWork* w, const uint8_t* tokens, size_t token_count, const int32_t* vars,
                     size_t var_count, const uint16_t* params, size_t param_count) {
    std::memset(w->vars, 0, sizeof w->vars);
    std::memset(w->params, 0, sizeof w->params);
    std::memset(w->tokens, 0, sizeof w->tokens);
    // Stays 0 when the load is refused, so evaluating such a record returns 0.
    w->token_count = 0;
    if (token_count > kFormulaMaxTokens || var_count > kFormulaMaxVars || param_count > kFormulaMaxParams ||
        (token_count != 0 && tokens == nullptr) || (var_count != 0 && vars == nullptr) ||
        (param_count != 0 && params == nullptr))
        return kFormulaErrMalformed;
    if (token_count != 0) std::memcpy(w->tokens, tokens, token_count);
    w->token_count = static_cast<uint16_t>(token_count);
    for (size_t i = 0; i < var_count; ++i) w->vars[i] = vars[i];
    // Parameters are zero-extended; FT_SIGNED in the formula is what gives them a sign.
    for (size_t i = 0; i < param_count; ++i) w->params[i] = params[i];
    return 0;
}

int32_t FormulaEvaluate(FormulaWork* w) {
    reduce_group(w, 0);
    // A leading signed marker was already blanked by find_operand during the reduction. A formula
    // with no operand in front yields 0 without setting an error here.
    int first = skip_empty(w, 0, w->token_count);
    if (first >= w->token_count || !is_operand(w->tokens[first])) return 0;
    return read_operand(w, first);
}
