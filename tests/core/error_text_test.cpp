/*
 * Checks the lookups from code to text for library errors, slave errors and the slave's soft
 * errors. The expected rows come from an included file and are used both ways: a listed code must
 * give its text, an unlisted one the fallback. SIErrorText passes codes below -9999 on to the
 * slave table after adding 10000. Formatted texts share one buffer with SISlaveSoftErrorText, so a
 * result has to be compared or copied before the next call.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "core/error_text.h"
#include "shared/slave_error_text.h"

namespace {

// Has to be defined before the include below, whose row tables use it. Soft-error rows use it too,
// with text as a printf format.
struct CodeText {
    int code;
    const char* text;
};

#include "tests/core/error_text_rows.inc"

// Every row as written: a table that loses, reorders into a shadow, or changes a row fails.
TEST(ErrorText, EveryLibraryRow) {
    for (const CodeText& r : kLibraryRows) {
        if (r.code < -9999) continue;  // a slave code, whose text comes from the slave table
        // The user-exception row is a format that receives n = 0 for its own code.
        const std::string want = r.code == -3050 ? "User exception <0>" : r.text;
        // Compared as strings, since a formatted text sits in a buffer and has no constant address
        // to compare.
        EXPECT_EQ(std::string(SIErrorText(r.code)), want) << "code " << r.code;
    }
    // Codes between the rows have no text.
    for (int code = -5010; code < 0; ++code) {
        // These 77 codes are the user exceptions, whose text is computed from the code; a test of
        // their own covers them.
        if (code <= -3050 && code >= -3126) continue;
        bool listed = false;
        for (const CodeText& r : kLibraryRows) listed = listed || r.code == code;
        if (!listed) {
            EXPECT_STREQ(SIErrorText(code), "?") << "code " << code;
        }
    }
}

TEST(ErrorText, EverySlaveRow) {
    int count = 0;
    SlaveErrorRows(&count);
    // Comparing the counts catches a row added to the table but not to the expected list, which
    // the loop below could not see.
    EXPECT_EQ(count, static_cast<int>(std::size(kSlaveRows)));
    for (const CodeText& r : kSlaveRows) {
        EXPECT_EQ(std::string(SlaveErrorText(r.code)), r.text) << "code " << r.code;
        // The same text must come back through the library's numbering: slave code -316 is -10316
        // there.
        EXPECT_EQ(std::string(SIErrorText(r.code - 10000)), r.text) << "code " << r.code;
    }
    // The slave table answers an unlisted code with "unknown error", not with the "?" used for
    // library codes.
    for (int code = -1000; code <= 0; ++code) {
        bool listed = false;
        for (const CodeText& r : kSlaveRows) listed = listed || r.code == code;
        if (!listed) {
            EXPECT_STREQ(SlaveErrorText(code), "unknown error") << "code " << code;
        }
    }
}

TEST(ErrorText, EverySoftErrorRow) {
    for (const CodeText& r : kSoftErrorRows) {
        SlaveSoftError e{static_cast<uint32_t>(r.code), 12, 34};
        char want[200];
        // The row's format is filled with the same two numbers as the record. A format with fewer
        // placeholders ignores the rest.
        std::snprintf(want, sizeof want, r.text, 12, 34);
        EXPECT_EQ(std::string(SISlaveSoftErrorText(&e)), want) << "code " << r.code;
    }
    // 256 values cover every case, because only the low byte of the code selects a row.
    for (uint32_t code = 0; code < 256; ++code) {
        bool listed = false;
        for (const CodeText& r : kSoftErrorRows) listed = listed || static_cast<uint32_t>(r.code) == code;
        SlaveSoftError e{code, 0, 0};
        if (!listed) {
            EXPECT_STREQ(SISlaveSoftErrorText(&e), "?") << "code " << code;
        }
    }
}

TEST(ErrorText, LibraryCodes) {
    const CodeText cases[] = {
        {-72, "slave boot timeout"},
        {-68, "SIInitialise() parsing error"},
        {-73, "CDB file cannot be read or has not been loaded"},
        {-74, "CDB is incompatible with QORN.EXE or slave firmware"},
        {-75, "memory exhausted"},
        {-76, "internal S/W error"},
        {-81, "internal S/W error"},
        {-83, "operating system driver cannot be initialised"},
        {-8, "multiplexer not connected"},
        {-190, "SISignal() timeout"},
        {-191, "SIService() timeout"},
        {-192, "DLL version error or DLL not found"},
        {-201, "ignition is off"},
        {-2007, "return-data have been truncated"},
        {-2009, "unsupported service"},
        {-2507, "Com exception <Timeout>"},
        {-5000, "ECU not in CDB"},
        {-5005, "wrong cable-type for selected build-series"},
        {-32000, "unknown error"},  // below -9999: a slave code before any table row
        {0, "?"},
        {-1, "?"},
        {1, "?"},
        {-9999, "?"},  // not a slave code
        {-2011, "?"},
    };
    for (const CodeText& c : cases) EXPECT_EQ(std::string(SIErrorText(c.code)), c.text) << "code " << c.code;
}

TEST(ErrorText, UserExceptions) {
    // The number shown is -3050 minus the code, so -3126 gives 76. The codes just outside either
    // end have no text.
    const CodeText cases[] = {
        {-3050, "User exception <0>"},
        {-3051, "User exception <1>"},
        {-3126, "User exception <76>"},
        {-3127, "?"},
        {-3049, "?"},
    };
    for (const CodeText& c : cases) EXPECT_EQ(std::string(SIErrorText(c.code)), c.text) << "code " << c.code;
}

TEST(ErrorText, SlaveCodesWrapAt16Bits) {
    // The slave code is the library code plus 10000, cut to a signed 16-bit value. For -10000 -
    // 65536 - 316 the sum is -65852, which wraps to -316.
    const CodeText cases[] = {
        {-10000, "no error"},
        {-10001, "09300: structure size/alignment error"},
        {-10500, "09800: Marundel MMAP driver error (driver installed?)"},
        {-10249, "09759: BrekY notification of response timeout"},
        {-10250, "unknown error"},
        {-10792, "09991: PMPIC GetAnalogValue() returns FALSE\n"},
        // -10000 - 65536 wraps to the same 16-bit slave code 0.
        {-10000 - 65536, "no error"},
        {-10000 - 65536 - 316, "09616: VBatt is too low"},
        {-10000 - 32769, "unknown error"},  // 16-bit value +32767
    };
    for (const CodeText& c : cases) EXPECT_EQ(std::string(SIErrorText(c.code)), c.text) << "code " << c.code;
}

TEST(ErrorText, SlaveTextsShareDisplayNumbersAsListed) {
    // Two codes can show the same number, as -791 and -792 both do with 09991, so a displayed
    // number does not identify the error.
    EXPECT_STREQ(SlaveErrorText(-791), "09991: cannot load ioPmPic.dll\n");
    EXPECT_STREQ(SlaveErrorText(-792), "09991: PMPIC GetAnalogValue() returns FALSE\n");
    EXPECT_STREQ(SlaveErrorText(-611), "09961: ini file CRC error in HARDWARE.INI");
    EXPECT_STREQ(SlaveErrorText(-612), "09961: ini file no section for this hardware");
    EXPECT_STREQ(SlaveErrorText(-249), "09759: BrekY notification of response timeout");
    EXPECT_STREQ(SlaveErrorText(-250), "unknown error");
    EXPECT_STREQ(SlaveErrorText(1), "unknown error");
}

TEST(ErrorText, SlaveTableHasUniqueCodesWithDisplayNumbers) {
    int count = 0;
    const SlaveErrorRow* rows = SlaveErrorRows(&count);
    ASSERT_GT(count, 170);
    for (int i = 0; i < count; ++i) {
        // Code 0 is the "no error" row, which carries no display number.
        if (rows[i].code != 0) {
            std::string t = rows[i].text;
            // Five digits and a colon take six characters, so seven is the least that leaves room
            // for a text. It is an ASSERT because the checks below index into the string.
            ASSERT_GE(t.size(), 7u) << rows[i].code;
            EXPECT_EQ(t.substr(0, 2), "09") << rows[i].code;
            EXPECT_EQ(t[5], ':') << rows[i].code;
        }
        // Starting at i + 1 compares each pair once. Of two rows with the same code, a lookup
        // could return only one.
        for (int j = i + 1; j < count; ++j) EXPECT_NE(rows[i].code, rows[j].code);
    }
}

// a and b are the values inserted into the text, in that order; a text with fewer placeholders
// ignores the surplus.
struct SoftCase {
    uint32_t code;
    uint16_t a, b;
    const char* text;
};

TEST(ErrorText, SoftErrorsKeepTheirSingleByteLetters) {
    // The literals are split after a hex escape because the escape would swallow following hex
    // digits: in "\x9A" "berlauf" the letters b and e would otherwise become part of the number.
    // The comparison is byte by byte, so converting the texts to another encoding fails here.
    const SoftCase cases[] = {
        {5, 300, 255, "ung\xFC" "ltige AT-Daten-Index (Index=300, Max=255)"},
        {11, 7, 3, "ung\xFC" "ltige Puffer-Index (Index=7, Max=3)"},
        {4, 17, 99, "interner Fehler (AT 17 nicht vorhanden)"},
        {8, 2, 0, "interner Fehler (ER 2 nicht vorhanden)"},
        {2, 0, 0, "Unterprogrammstack-\x9A" "berlauf"},
        {12, 0, 0, "ung\xFC" "ltige Sende-Funktion (f\xFC" "r diese Firmware)"},
        {16, 0, 0, "Divide-by-zero"},
        {0x1205, 1, 2, "ung\xFC" "ltige AT-Daten-Index (Index=1, Max=2)"},  // only the low byte counts
        {99, 0, 0, "?"},
        {0, 0, 0, "?"},
        {0x100, 0, 0, "?"},
    };
    for (const SoftCase& c : cases) {
        SlaveSoftError e{c.code, c.a, c.b};
        EXPECT_EQ(std::string(SISlaveSoftErrorText(&e)), c.text) << "code " << c.code;
    }
    // A null record is accepted and gives the same "?" as an unknown code.
    EXPECT_STREQ(SISlaveSoftErrorText(nullptr), "?");
}

TEST(ErrorText, TextsShareOneBuffer) {
    const char* first = SIErrorText(-3051);
    SlaveSoftError e{16, 0, 0};
    const char* second = SISlaveSoftErrorText(&e);
    // Equal addresses mean the second call overwrote the first text, so first now reads as the
    // soft error. A caller that needs both texts must copy the first.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Divide-by-zero");
    // A slave code's text is the constant itself, not the buffer.
    EXPECT_NE(SIErrorText(-10001), first);
}

}  // namespace
