// The two evaluations that slave requests ask for: a request (AT) formula into a result
// record, and an expected-answer (ER) formula into a bare value.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/cdb_formula.h"

// Size of the record buffer CdbEvalFormula writes (byte 99 is always set to 0).
constexpr size_t kCdbFormulaRecordSize = 100;

// Result record kinds.
constexpr uint8_t kFormulaRecValue = 3, kFormulaRecTextList = 4, kFormulaRecLongValue = 5,
                  kFormulaRecLongTextList = 6;

// `signal` is a signal token (direct 0) or a signal record number (direct 1). Writes the
// result record into `record` (kCdbFormulaRecordSize bytes) and its length. Returns the
// formula error word; kFormulaErrMalformed also when the formula cannot be found or read.
uint32_t CdbEvalFormula(uint8_t* record, uint16_t ecu_token, uint16_t signal, uint16_t variant, uint16_t formula,
                        const uint16_t* params, uint16_t param_count, uint16_t* record_length, uint16_t direct);
// The value of an expression formula; a text-list formula gives 0 and leaves *value unchanged.
uint32_t CdbEvalErFormula(uint16_t ecu_token, uint16_t signal, uint16_t variant, uint16_t formula,
                          const uint16_t* params, uint16_t param_count, uint32_t* value, uint16_t direct);
