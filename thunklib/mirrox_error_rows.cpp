// The error texts of the older build: its own text for a missing driver library, and the
// slave codes of its revision of the slave table, handed out without their 09xxx number.
#include "core/error_text.h"
#include "shared/slave_error_text.h"
#include "thunklib/mirrox_profile.h"

namespace {

constexpr char kUnknown[] = "unknown error";
constexpr size_t kNumberPrefix = 6;  // "09xxx:" before the blank that starts the text

// Rows worded differently in this revision, and the one only it holds (-721).
constexpr SlaveErrorRow kOwnRows[] = {
    {0, kUnknown},
    {-242, "09752: USB device interface reports error (driver installed?)"},
    {-321, "09620: unexpected response from BrekX/BrekY/VORK"},
    {-400, "09900: GPD function main() not defined"},
    {-401, "09901: GPD function calls other functions which have not been defined"},
    {-402, "09902: GPD stack has overrun"},
    {-403, "09903: GPD has attempted to use a null-pointer"},
    {-404, "09904: GPD has undefined opcode"},
    {-405, "09905: GBF needs to be generated with GPD V3.70 minimum"},
    {-721, "09871: TorqueHeart driver error"},
};

// Codes of the newer table that this revision does not know.
bool unknown_here(int16_t code) {
    return code == -32 || code == -33 || code == -34 || code == -316 || (code <= -725 && code >= -741) ||
           code == -762 || code == -763 || (code <= -770 && code >= -777) || (code <= -790 && code >= -792);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// This revision of the slave error table ("unknown error" for a code it does not hold).
const char* revision_text(int16_t code) {
    for (const SlaveErrorRow& row : kOwnRows)
        if (row.code == code) return row.text;
    if (unknown_here(code)) return kUnknown;
    return SlaveErrorText(code);
}

}  // namespace

const char* SIProfileErrorText(int code) { return code == SI_ERR_DLL ? "Slave DLL not found" : nullptr; }

const char* SISlaveCodeText(int16_t slave_code) {
    const char* t = revision_text(slave_code);
    // Every numbered text is "09xxx: ..."; the result starts at the blank after the colon.
    if (!is_digit(t[0])) return t;
    for (size_t i = 0; i < kNumberPrefix; ++i)
        if (t[i] == '\0') return t;
    return t + kNumberPrefix;
}
