/*
 * Evaluates one formula of a signal from the CDB image and packs the outcome. Both entry points
 * clear the error word, find the formula record through the signal descriptor and look at its
 * first byte: 0 means a list of texts, another value is the token count of an expression. An
 * expression is run on a local work record and delivered either as a byte record with value and
 * text or as the bare number.
 */
#include "core/cdb_formula_eval.h"

#include <algorithm>
#include <cstring>

#include "core/cdb_lookup.h"

namespace {

// Header lengths of the value records.
constexpr size_t kValueHeader = 7, kLongValueHeader = 9;
constexpr size_t kTextListHeader = 3;
constexpr size_t kCutLength = 98;

struct FormulaRef {
    // Also serves as the context of table_item, so it must outlive the evaluation.
    CdbSignalDescriptor desc;
    uint32_t at;  // image offset of the formula record
};

// Common start: descriptor of the signal and position of the formula record.
bool find_formula(uint16_t ecu_token, uint16_t signal, uint16_t formula, uint16_t direct, FormulaRef* out) {
    if (CdbGetSignalDescriptor(ecu_token, signal, 0, direct != 0, &out->desc) < 0) return false;
    uint32_t table = out->desc.formula_table;
    uint16_t pos = 0;
    // Entries are 16-bit offsets from the table's own start: formula 3 is read at table + 6, and
    // an entry of 0x40 there puts the record at table + 0x40.
    if (table == kCdbNone || !CdbRead(uint64_t(table) + uint64_t(formula) * 2, &pos)) return false;
    out->at = table + pos;
    return CdbHas(out->at, 1);
}

// The length given out runs to the end of the image, not of the item; read_table_element checks
// the item's own count.
const uint8_t* table_item(const void* ctx, uint16_t table, uint16_t variant, size_t* length) {
    const auto* d = static_cast<const CdbSignalDescriptor*>(ctx);
    uint32_t item = kCdbNone, extra = kCdbNone;
    if (CdbGetTableEntry(d->ecu_block, d->table34, table, variant, &item, &extra) < 0 || !CdbHas(item, 0))
        return nullptr;
    *length = g_cdb.length - item;
    return g_cdb.base + item;
}

// The expression form read out of the image; false when it does not fit the image or the
// work record.
struct Expression {
    uint8_t n = 0, m = 0;
    int32_t vars[kFormulaMaxVars] = {};
    int16_t signed_byte = 0;
    uint16_t extra = 0;
    uint32_t text_at = kCdbNone;
};

// With 5 tokens and 2 values, the value count is at offset 6, the values start at 7, the signed
// byte is at 15, the extra word at 16 and the text at 18. The text is not checked here but in
// value_record.
bool read_expression(uint32_t at, Expression* e) {
    const uint8_t* p = CdbAt(at, 1);
    if (!p || p[0] > kFormulaMaxTokens) return false;
    e->n = p[0];
    const uint8_t* mp = CdbAt(uint64_t(at) + 1 + e->n, 1);
    if (!mp || mp[0] > kFormulaMaxVars) return false;
    e->m = mp[0];
    uint64_t tail = uint64_t(at) + 2 + e->n + 4u * e->m;
    const uint8_t* v = CdbAt(uint64_t(at) + 2 + e->n, 4u * e->m + 3);
    if (!v) return false;
    std::memcpy(e->vars, v, 4u * e->m);
    e->signed_byte = static_cast<int8_t>(v[4u * e->m]);
    std::memcpy(&e->extra, v + 4u * e->m + 1, 2);
    e->text_at = static_cast<uint32_t>(tail + 3);
    return true;
}

// Evaluates the expression; kFormulaErrMalformed when it does not fit the work record.
uint32_t evaluate(const FormulaRef& f, const Expression& e, uint16_t variant, const uint16_t* params,
                  uint16_t param_count, int32_t* value) {
    FormulaWork w;
    uint32_t rc = FormulaLoad(&w, CdbAt(uint64_t(f.at) + 1, e.n), e.n, e.vars, e.m, params, param_count);
    if (rc != 0) return rc;
    // Set after the load, which does not touch these two. A return of 0 means that the formula
    // ran; division or table faults show in g_cdb_formula_error.
    w.tables = {table_item, &f.desc};
    w.variant = variant;
    *value = FormulaEvaluate(&w);
    return 0;
}

void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

uint32_t value_record(uint8_t* rec, const FormulaRef& f, const Expression& e, int32_t v, uint16_t* length) {
    bool is_long = f.desc.flag90 != 0;
    rec[0] = is_long ? kFormulaRecLongValue : kFormulaRecValue;
    std::memcpy(rec + 1, &v, 4);
    put16(rec + 5, static_cast<uint16_t>(e.signed_byte));
    size_t h = kValueHeader;
    if (is_long) {
        put16(rec + 7, e.extra);
        h = kLongValueHeader;
    }
    const char* text = CdbTextAt(e.text_at);
    // The record is still completed, with an empty text, so the value reaches the caller along
    // with the error.
    if (text == nullptr) g_cdb_formula_error = kFormulaErrMalformed;  // no terminated text in the image
    if (text == nullptr) text = "";
    size_t l = std::strlen(text) + 1;
    if (h + l < kCdbFormulaRecordSize) {
        std::memcpy(rec + h, text, l);
        *length = static_cast<uint16_t>(h + l);
    } else {
        // Leaves 91 text bytes after the short header and 89 after the long one.
        std::memcpy(rec + h, text, kCutLength - h);  // cut, no NUL inside the record
        *length = kCutLength;
    }
    // Written whatever the text length, so the caller's buffer must hold kCdbFormulaRecordSize
    // bytes.
    rec[kCdbFormulaRecordSize - 1] = 0;
    return g_cdb_formula_error;
}

uint32_t text_list_record(uint8_t* rec, const FormulaRef& f, uint16_t* length) {
    const uint8_t* p = CdbAt(f.at, 2);
    if (!p) return kFormulaErrMalformed;
    uint16_t k = p[1];
    bool is_long = f.desc.flag90 != 0;
    rec[0] = is_long ? kFormulaRecLongTextList : kFormulaRecTextList;
    put16(rec + 1, k);
    size_t len = kTextListHeader;
    // With k = 3 the words take offsets 4 to 9 and the text indexes 10 to 12.
    const uint8_t* words = CdbAt(uint64_t(f.at) + 4, 2u * k);
    const uint8_t* indexes = CdbAt(uint64_t(f.at) + 4 + 2u * k, k);
    if (k > 0 && (!words || !indexes)) {
        *length = static_cast<uint16_t>(len);
        return kFormulaErrMalformed;
    }
    if (is_long) {
        size_t n = std::min<size_t>(2u * k, kCdbFormulaRecordSize - kTextListHeader);
        if (n) std::memcpy(rec + len, words, n);
        len += n;
    }
    uint32_t table = f.desc.text_table;
    for (uint16_t i = 0; table != kCdbNone && i < k; ++i) {
        uint16_t pos = 0;
        const char* text = CdbRead(uint64_t(table) + uint64_t(indexes[i]) * 2, &pos) ? CdbTextAt(uint64_t(table) + pos)
                                                                                     : nullptr;
        if (text == nullptr) break;
        size_t l = std::strlen(text) + 1;
        // Texts go in whole; the first that does not fit ends the list. The record still states
        // the full k, so a reader has to go by the record length.
        if (len + l > kCdbFormulaRecordSize) break;
        std::memcpy(rec + len, text, l);
        len += l;
    }
    *length = static_cast<uint16_t>(len);
    return 0;
}

}  // namespace

uint32_t CdbEvalFormula(uint8_t* record, uint16_t ecu_token, uint16_t signal, uint16_t variant, uint16_t formula,
                        const uint16_t* params, uint16_t param_count, uint16_t* record_length, uint16_t direct) {
    g_cdb_formula_error = 0;
    if (record_length) *record_length = 0;
    FormulaRef f;
    if (record == nullptr || record_length == nullptr || !find_formula(ecu_token, signal, formula, direct, &f))
        return g_cdb_formula_error = kFormulaErrMalformed;
    if (g_cdb.base[f.at] == 0) return g_cdb_formula_error = text_list_record(record, f, record_length);
    Expression e;
    if (!read_expression(f.at, &e)) return g_cdb_formula_error = kFormulaErrMalformed;
    int32_t v = 0;
    if (uint32_t rc = evaluate(f, e, variant, params, param_count, &v); rc != 0) return g_cdb_formula_error = rc;
    return value_record(record, f, e, v, record_length);
}

uint32_t CdbEvalErFormula(uint16_t ecu_token, uint16_t signal, uint16_t variant, uint16_t formula,
                          const uint16_t* params, uint16_t param_count, uint32_t* value, uint16_t direct) {
    g_cdb_formula_error = 0;
    FormulaRef f;
    if (value == nullptr || !find_formula(ecu_token, signal, formula, direct, &f))
        return g_cdb_formula_error = kFormulaErrMalformed;
    // A text list has no number: *value is left untouched and the result is 0.
    if (g_cdb.base[f.at] == 0) return 0;
    Expression e;
    if (!read_expression(f.at, &e)) return g_cdb_formula_error = kFormulaErrMalformed;
    int32_t v = 0;
    if (uint32_t rc = evaluate(f, e, variant, params, param_count, &v); rc != 0) return g_cdb_formula_error = rc;
    *value = static_cast<uint32_t>(v);
    return g_cdb_formula_error;
}
