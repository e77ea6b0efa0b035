#include "core/error_text.h"

#include <cstdarg>
#include <cstdio>

#include "core/call_lock.h"

namespace {

struct ErrorRow {
    int code;
    const char* text;
};

// Searched from the first row; the first equal code gives the text.
constexpr ErrorRow kSIErrors[] = {
    {-72, "slave boot timeout"},
    {-70, "boot firmware not in CDB"},
    {-68, "SIInitialise() parsing error"},
    {-69, "only one CDB can be loaded"},
    {-73, "CDB file cannot be read or has not been loaded"},
    {-74, "CDB is incompatible with QORN.EXE or slave firmware"},
    {-75, "memory exhausted"},
    {-83, "operating system driver cannot be initialised"},
    {-76, "internal S/W error"},
    {-77, "internal S/W error"},
    {-78, "internal S/W error"},
    {-79, "internal S/W error"},
    {-80, "internal S/W error"},
    {-81, "internal S/W error"},
    {-8, "multiplexer not connected"},
    {-82, "multiplexer hardware error"},
    {-84, "incompatible slave version"},
    {-2010, "attempt to call removed subroutine"},
    {-200, "ECU not connected"},
    {-201, "ignition is off"},
    {-101, "KLine checksum error"},
    {-102, "KLine/CAN telegram timeout"},
    {-103, "KLine byte timeout"},
    {-108, "UART/CAN framing error"},
    {-109, "KLine UART parity error"},
    {-110, "UART/CAN overrun error"},
    {-120, "Kom-Erhaltung error"},
    {-190, "SISignal() timeout"},
    {-191, "SIService() timeout"},
    {-192, "DLL version error or DLL not found"},
    {-2001, "parameter data too long"},
    {-2002, "slave memory exhausted"},
    {-2003, "ECU variant not in CDB"},
    {-2004, "unexpected ECU has replied"},
    {-2005, "slave indicates soft error"},
    {-2006, "slave indicates hard error"},
    {-2007, "return-data have been truncated"},
    {-2008, "unsupported KLine protocol"},
    {-2009, "unsupported service"},
    {-2500, "Com exception <comm_error>"},
    {-2501, "Com exception <no_ec>"},
    {-2502, "Com exception <Unknown_ecu>"},
    {-2503, "Com exception <Not_acknowledge>"},
    {-2504, "Com exception <Turn_on_ignition>"},
    {-2505, "Com exception <Start_engine>"},
    {-2506, "Com exception <Stop_engine>"},
    {-2507, "Com exception <Timeout>"},
    {-3050, "User exception <%d>"},
    {-5000, "ECU not in CDB"},
    {-5001, "signal not in CDB"},
    {-5002, "unknown Service"},
    {-5003, "unknown build series"},
    {-5004, "incompatible ECU/build-series"},
    {-5005, "wrong cable-type for selected build-series"},
    {-32000, "?"},
};

// The slave program interpreter's soft errors; each text receives (a, b).
// Single-byte texts: 0xFC is the u of "ungueltige"/"fuer", 0x9A the capital U umlaut.
constexpr ErrorRow kSoftErrors[] = {
    {1, "interner Fehler (AF-Code)"},
    {3, "interner Fehler (Unterprogrammstack-Unterlauf)"},
    {4, "interner Fehler (AT %d nicht vorhanden)"},
    {8, "interner Fehler (ER %d nicht vorhanden)"},
    {6, "interner Fehler (ATP %d nicht vorhanden)"},
    {14, "interner Fehler (Operator-Code)"},
    {10, "interner Fehler (Address-Mode)"},
    {2, "Unterprogrammstack-\x9A" "berlauf"},
    {5, "ung\xFC" "ltige AT-Daten-Index (Index=%d, Max=%d)"},
    {7, "ung\xFC" "ltige AT-Parameter-Index (Index=%d, Max=%d)"},
    {9, "ung\xFC" "ltige ER-Parameter-Index (Index=%d, Max=%d)"},
    {11, "ung\xFC" "ltige Puffer-Index (Index=%d, Max=%d)"},
    {12, "ung\xFC" "ltige Sende-Funktion (f\xFC" "r diese Firmware)"},
    {13, "ung\xFC" "ltige Empfangs-Funktion (f\xFC" "r diese Firmware)"},
    {15, "zu viele AF-Variablen"},
    {16, "Divide-by-zero"},
};

// One buffer for every formatted text: two such texts passed to a single printf call would both
// show the one produced last.
char g_text[256];

// N comes from the array itself, so a table can grow without a count to maintain. Null means that
// the code is not listed, and the callers put "?" in its place.
template <size_t N>
const char* find_row(const ErrorRow (&rows)[N], int code) {
    for (const ErrorRow& row : rows)
        if (row.code == code) return row.text;
    return nullptr;
}

const char* format_into_buffer(const char* format, va_list args) {
    // The formats are our own tables' texts; the buffer bounds the output.
    std::vsnprintf(g_text, sizeof g_text, format, args);
    return g_text;
}

}  // namespace

const char* SIErrorTextFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const char* text = format_into_buffer(format, args);
    va_end(args);
    return text;
}

const char* SIErrorText(int code) {
    // The difference is the slave code with its sign: -10005 gives -5. The cast holds 16 bits, so
    // results down to -42768 keep their value.
    if (code < -9999) return SISlaveCodeText(static_cast<int16_t>(code - SI_SLAVE_ERROR_BASE));
    int n = 0;
    if (code <= SI_ERR_USER_EXCEPTION && code >= SI_ERR_USER_EXCEPTION_LAST) {
        // The whole range shares one row, with the distance from its start as the number: -3053
        // gives n = 3, is looked up as -3050 and reads "User exception <3>".
        n = SI_ERR_USER_EXCEPTION - code;
        code = SI_ERR_USER_EXCEPTION;
    }
    // Asked first, so that a build's own wording wins over the common table.
    const char* format = SIProfileErrorText(code);
    if (format == nullptr) format = find_row(kSIErrors, code);
    if (format == nullptr) format = "?";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // n goes to each format, and printf ignores it where the text has no conversion. A new row may
    // therefore use one %d at most.
    return SIErrorTextFormat(format, n);
#pragma GCC diagnostic pop
}

QORN_EXTERN_C const char* SISlaveSoftErrorText(const SlaveSoftError* e) {
    const SICallGuard serialised;
    if (e == nullptr) return SIErrorTextFormat("?");
    const char* format = find_row(kSoftErrors, static_cast<int>(e->code & 0xFFu));
    if (format == nullptr) format = "?";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return SIErrorTextFormat(format, static_cast<int>(e->a), static_cast<int>(e->b));
#pragma GCC diagnostic pop
}
