/* QORN: the communication library's exported interface.

   A diagnosis program calls, in this order:
     1. SIInitialise(&index, QORN_INIT_CDB_FILE, "car.cdb", "BREKD 1")  -> 0 when ready
     2. SISignal(index, QORN_SIGNAL_START, "ECU", "Signal", buf, &len, param, n); while the
        result is > 0 call SISignal(index, QORN_SIGNAL_CONTINUE, ...) again; 0 done, < 0 error
     3. for a negative code: SIService(index, 1, QORN_SVC_ERROR_TEXT, (intptr_t)code,
        (intptr_t)&text) sets a const char* text to its text
     4. SIService(index, 1, QORN_SVC_TERMINATE) before the program ends.
   Every call runs on the caller's thread. A request polls its slave for one poll cycle (200 ms
   by default, service 16) and returns "call again", but one exchange with the slave runs to its
   end inside that call, so a slave that stops answering holds one call for longer:
     - "COM", "Palvo", "PV": never (a signal ends with QORN_E_IGNITION_OFF after its time-out);
     - BrekD and SIO on a COM port: about 1.6 s for a silent slave (byte time-outs, then the
       resynchronisation); up to the reply time-out, 15 s, while it answers in part or out of
       step;
     - the network multiplexer ("VCI", "Ventrosil", "BrekW", "BrekT"; "Corvex" without its
       card): up to the reply wait of a control exchange, 10 to 20 s;
     - the built-in boards ("BREKA", "BREKC"): the module's mailbox and handshakes, about 1 s
       each (behind the kernel-device stand-in, up to 5 s per device call of a simulator that
       stopped answering).
   SIInitialise runs the slave's whole boot in one call: a second or so, longer while it
   programs flash (the progress hook, QORN_SVC_HOST_CALLBACK, reports it) or while the network
   driver waits for its toolkit (ToolkitConnectTimeout of qornvci.ini, 360 s by default). The
   service tasks 100 and 101 poll up to their time-out (20 s by default) per call.
   Calls are serialised: calls from several threads run one after the other, each whole (a
   hook the library calls may call in again on its own thread).
   Texts the library returns live in one buffer of the library: copy them before the next call.
   Texts keep single-byte letters (0xFC for u-umlaut, 0x9A for U-umlaut).

   Link with pkg-config (`pkg-config --cflags --libs qorn`) or CMake
   (`find_package(QORN)`, target `QORN::QORN`). */
#ifndef QORN_H
#define QORN_H

#include <stdarg.h>
#include <stdint.h>

#include "qorn_api.h"

/* Result of every request: 0 success; negative library errors; -3050..-3126 user exceptions
   of the slave's program (number = -3050 - code); below -9999 slave or driver errors (slave
   code = code + 10000). The text of any code: service QORN_SVC_ERROR_TEXT. */
typedef int SIErrorCode;

/* Error codes the library returns. */
enum {
    QORN_OK = 0,
    QORN_E_MUX_NOT_CONNECTED = -8,        /* "multiplexer not connected" */
    QORN_E_PARSE = -68,                   /* slave string not understood */
    QORN_E_ONE_CDB = -69,                 /* only one CDB can be loaded */
    QORN_E_BOOT_FIRMWARE = -70,           /* boot firmware not in the CDB */
    QORN_E_BOOT_TIMEOUT = -72,            /* slave boot time-out */
    QORN_E_NOT_READY = -73,               /* CDB unreadable, or library not initialised */
    QORN_E_CDB_INCOMPATIBLE = -74,
    QORN_E_NO_MEMORY = -75,
    QORN_E_INTERNAL_FIRST = -76,          /* -76 .. -81: internal software errors */
    QORN_E_INTERNAL_LAST = -81,
    QORN_E_MUX_HARDWARE = -82,
    QORN_E_OS_DRIVER = -83,               /* operating system driver cannot be initialised */
    QORN_E_SLAVE_VERSION = -84,
    QORN_E_KLINE_CHECKSUM = -101,
    QORN_E_TELEGRAM_TIMEOUT = -102,
    QORN_E_BYTE_TIMEOUT = -103,
    QORN_E_FRAMING = -108,
    QORN_E_PARITY = -109,
    QORN_E_OVERRUN = -110,
    QORN_E_KOM_ERHALTUNG = -120,
    QORN_E_SIGNAL_TIMEOUT = -190,         /* SISignal() time-out */
    QORN_E_SERVICE_TIMEOUT = -191,        /* service or slave command failed or timed out */
    QORN_E_DLL = -192,                    /* driver library or version checker missing, or version error */
    QORN_E_ECU_NOT_CONNECTED = -200,
    QORN_E_IGNITION_OFF = -201,
    QORN_E_PARAM_TOO_LONG = -2001,
    QORN_E_SLAVE_MEMORY = -2002,
    QORN_E_VARIANT_NOT_IN_CDB = -2003,
    QORN_E_UNEXPECTED_ECU = -2004,
    QORN_E_SLAVE_SOFT_ERROR = -2005,
    QORN_E_SLAVE_HARD_ERROR = -2006,
    QORN_E_TRUNCATED = -2007,             /* answer longer than the buffer (see QORN_SVC_TRUNCATION) */
    QORN_E_KLINE_PROTOCOL = -2008,
    QORN_E_UNSUPPORTED = -2009,           /* service or ioctl the slave does not implement */
    QORN_E_REMOVED_SUBROUTINE = -2010,
    QORN_E_COM_EXCEPTION_FIRST = -2500,   /* -2500 .. -2507: communication exceptions */
    QORN_E_COM_EXCEPTION_LAST = -2507,
    QORN_E_USER_EXCEPTION_FIRST = -3050,  /* -3050 .. -3126: user exception 0 .. 76 */
    QORN_E_USER_EXCEPTION_LAST = -3126,
    QORN_E_ECU_NOT_IN_CDB = -5000,
    QORN_E_SIGNAL_NOT_IN_CDB = -5001,
    QORN_E_UNKNOWN_SERVICE = -5002,
    QORN_E_UNKNOWN_BUILD_SERIES = -5003,
    QORN_E_ECU_BUILD_SERIES = -5004,
    QORN_E_CABLE_TYPE = -5005,
    QORN_E_SLAVE_BASE = -10000            /* slave code = result - QORN_E_SLAVE_BASE */
};

/* SIInitialise modes. */
enum {
    QORN_INIT_REBOOT = 0,     /* boot again the slave already opened under *slave_index */
    QORN_INIT_CDB_FILE = 1,   /* cdb names a CDB file */
    QORN_INIT_CDB_IMAGE = 2   /* any other non-zero mode: cdb points to a CDB image in memory */
};

/* SISignal modes. */
enum {
    QORN_SIGNAL_CONTINUE = 0,   /* continue the running request; other arguments ignored */
    QORN_SIGNAL_START = 1,      /* by names; another ECU's connection is cleared down first */
    QORN_SIGNAL_START_NO_CLEAR_DOWN = 2,  /* by names; the open connection is used as it is */
    QORN_SIGNAL_TOKEN_START = 3,  /* ecu, signal point to uint32_t tokens (low 16 bits used) */
    QORN_SIGNAL_EMU_START = 4     /* as 3, in legacy-tester emulation */
};

/* Service codes (SIService third argument). "A" services work before SIInitialise; the
   others answer QORN_E_NOT_READY until the library is ready. Arguments are intptr_t words. */
enum {
    QORN_SVC_VERSION = 0,             /* A: (const char** text) -> "V1.0" */
    QORN_SVC_SIGNAL_TIMEOUT = 1,      /* (ms) signal time-out of modes 1..3, 20000 by default */
    QORN_SVC_IGNITION_CHECK = 2,      /* strict ignition check: QORN_E_IGNITION_OFF when off */
    QORN_SVC_MUX_SELECT_RETRY = 3,    /* (pin) ignition check, then mux select of pin + 1 */
    QORN_SVC_IGNITION_OFF = 12,       /* QORN_E_IGNITION_OFF when off, else 0 */
    QORN_SVC_SLAVE_STATUS = 13,       /* slave status, mapped to a code */
    QORN_SVC_MUX_SELECT = 14,         /* (pin) mux select of pin + 1, no retry */
    QORN_SVC_BUILD_SERIES = 15,       /* (const char* name) selects the current build series */
    QORN_SVC_POLL_CYCLE = 16,         /* (ms) length of one poll cycle */
    QORN_SVC_CDB_VERSION = 17,        /* A: (const char** text) the CDB's version text */
    QORN_SVC_GET_IOCTL_29 = 19,       /* (uint32_t* value) */
    QORN_SVC_GET_IOCTL_28 = 21,       /* (uint32_t* value) */
    QORN_SVC_DEBUG_LEVEL = 22,        /* A: (level) */
    QORN_SVC_ERROR_TEXT = 23,         /* A: (code, const char** text) text of any result code */
    QORN_SVC_TRUNCATION = 24,         /* (flag) 0: an answer longer than the buffer is no error */
    QORN_SVC_HOST_CALLBACK = 29,      /* A: (SIHostProgressFn) progress of the BrekD boot's
                                         flash programming, 0..100; return non-zero to go on. 0
                                         stops the programming: of the monitor or the operating
                                         code, the boot fails (-10005); of the flash CDB, the boot
                                         succeeds without it and the flash cache stays off in this
                                         process. A null hook: no progress reports. */
    QORN_SVC_TERMINATE = 30,          /* closes the slave, releases the drivers; call before exit */
    QORN_SVC_GET_IOCTL_39 = 34,       /* (uint32_t* value) */
    QORN_SVC_ECU_TOKEN = 35,          /* A: (const char* ecu, uint16_t* token) */
    QORN_SVC_STORE_AT = 100,          /* service task: (18-byte record, telegram, index); poll with mode 0 */
    QORN_SVC_STORE_ER = 101,          /* service task: (24-byte record, index); poll with mode 0 */
    QORN_SVC_CHECK_NAMES = 200,       /* (const char* ecu, const char* signal) in the CDB? */
    QORN_SVC_SET_LINE = 300,          /* (line, value) */
    QORN_SVC_GET_LINE = 301,          /* (line) -> the line's value */
    QORN_SVC_MESSAGE_HOOK = 302,      /* (SIMessageOutputFn) this channel's message hook */
    QORN_SVC_ECU_VARIANT = 304,       /* (char* buffer, size) name of the connected ECU variant */
    QORN_SVC_STATUS = 305,            /* (SIServiceStatusRecord*) */
    QORN_SVC_VERSION_2 = 306,         /* A: as QORN_SVC_VERSION */
    QORN_SVC_DESCRIBE = 308,          /* A: (const char** text) description of the slave */
    QORN_SVC_SET_IGNITION_CHECK = 1024, /* A: (flag) */
    QORN_SVC_STATE = 1025,            /* A: (value) 0 makes the library ready without a slave */
    QORN_SVC_EMU_TIMEOUT = 1026,      /* (ms) time-out of mode 4 */
    QORN_SVC_HOST_VALUES = 1088,      /* A: (a0, a1, a2) host values of network and BrekD slaves */
    QORN_SVC_BOOT_MESSAGE_HOOK = 1089, /* A: (printf-style hook) board boot messages */
    QORN_SVC_HOST_FLAG = 1090,        /* A: host flag = 1 */
    QORN_SVC_HOST_VALUES_VCI = 1091,  /* A: (a0, a1, a2) host values of network slaves */
    QORN_SVC_HOST_VALUES_CORVEX = 1092 /* A: (a0, a1, a2) host values of Corvex slaves */
};
/* Services 4..11, 18, 20, 25..28, 31..33, 303, 307, 309, 310 pass their words to the
   slave's control operations (see QORN_IOCTL_*); an unknown code answers 0. The driver writes
   or reads through these words, so they must point to memory of the caller (a number there
   is stored through as an address). A driver that does not take a code answers -2009
   (services 4 to 10: QORN_E_SERVICE_TIMEOUT for any non-zero answer):
     4  (uint32_t* value) battery voltage in mV (network drivers write its low 16 bits only:
        zero it first); 5 (uint32_t* value) diagnosis line voltage, the same way;
     8  (uint8_t buffer[4]) out;
     25 (void** out) receives an address inside the BrekD driver (its link counters);
     26 (const uint8_t record[14]) in; 27 (uint8_t buffer[14]) out;
     28 (uint8_t buffer[4]) out: the slave's serial number, 3 or 4 bytes;
     307 (uint8_t* buffer, length) out; 310 (uint8_t buffer[4]) out.
   Numbers: 6, 7 (a value; no driver takes them), 11 (pin), 18, 20, 31..33, 309 (values);
   9 and 10 take no word. */

/* The slave control operations (ioctl codes) the library sends to a slave driver; the
   others of 1..44 are named QORN_IOCTL_<n> by number. A driver answers an unknown code with
   QORN_E_UNSUPPORTED. */
enum {
    QORN_IOCTL_SET_LINE = 1,
    QORN_IOCTL_GET_LINE = 2,
    QORN_IOCTL_FLUSH = 6,
    QORN_IOCTL_IGNITION = 7,
    QORN_IOCTL_MONITOR_IGNITION = 10,
    QORN_IOCTL_IGNITION_CHANGED = 12,
    QORN_IOCTL_REINIT = 16,
    QORN_IOCTL_SLAVE_STATUS = 17,
    QORN_IOCTL_TIMEOUT = 18,
    QORN_IOCTL_SET_MUX = 27,
    QORN_IOCTL_DSO_LOAD = 36,
    QORN_IOCTL_SET_MASTER_MUX_PIN = 37,
    QORN_IOCTL_CLOSE = 38,
    QORN_IOCTL_FLASH_CACHE = 42,
    QORN_IOCTL_TERMINATE_HOOK = 44,
    QORN_IOCTL_LAST = 44
};

/* The record of QORN_SVC_STATUS. */
typedef struct SIServiceStatusRecord {
    uint32_t connection;   /* 1 being set up, 2 established, 0 otherwise */
    uint32_t ignition_on;  /* 1 on, 0 off */
    uint32_t slave_status;
    uint32_t reserved;     /* 0xFFFF */
} SIServiceStatusRecord;

/* Output hooks. A null hook means no output of that kind. */
typedef void (QORN_CALL *SIErrorOutputFn)(int code, const char* text);
typedef void (QORN_CALL *SIMessageOutputFn)(int slave_index, const char* text);
typedef int (QORN_CALL *SIDebugOutputFn)(const char* format, ...);
/* The host's boot progress hook (QORN_SVC_HOST_CALLBACK): the percentage done. */
typedef int16_t (QORN_CALL *SIHostProgressFn)(int percent);

/* A soft error of the slave's program interpreter, as the slave reported it. */
typedef struct SlaveSoftError {
    uint32_t code;
    uint16_t a;
    uint16_t b;
} SlaveSoftError;

/* Opens the slave named by slave_string and boots it; writes its index to *slave_index.
   mode QORN_INIT_CDB_FILE: cdb is a file name; another non-zero mode: cdb is a CDB image held
   by the caller; each such call replaces the CDB loaded before. Mode 0 boots again the slave
   of *slave_index (cdb and slave_string ignored). An empty slave string takes the slave of
   the CDB's first card. In "VCI a.b.c.d:port" the address is checked for its form only: the
   toolkit library names the multiplexer's address, and the port is used. Result 0 ready;
   QORN_E_NOT_READY / _CDB_INCOMPATIBLE CDB load (QORN_E_NOT_READY after the load: the flash
   cache found no flash list in the CDB); QORN_E_PARSE slave string; QORN_E_DLL driver library
   or version check; a boot error. Never "call again": a positive boot result leaves the
   library not ready. The boot's trace lines say what it met (see the user's guide). */
QORN_API int QORN_CALL SIInitialise(uint32_t* slave_index, int mode, const char* cdb, const char* slave_string);

/* Replace an output hook; each returns the hook given. The error hook gets every negative
   result of SISignal and SIService with its text (the default prints "Error (%d): %s\n");
   the message hook applies to channels opened later; the debug hook gets the trace lines. */
QORN_API SIErrorOutputFn QORN_CALL SISetErrorOutputFn(SIErrorOutputFn fn);
QORN_API SIMessageOutputFn QORN_CALL SISetMessageOutputFn(SIMessageOutputFn fn);
QORN_API SIDebugOutputFn QORN_CALL SISetDebugOutputFn(SIDebugOutputFn fn);
/* Trace level: bits that switch on the request engine's trace lines; returns level. */
QORN_API int QORN_CALL SISetDebugLevel(int level);
QORN_API int QORN_CALL SIGetDebugLevel(void);
/* Shuts the built-in boards down (the library does this itself when it is unloaded). */
QORN_API void QORN_CALL SINTEnd(void);
/* Text of a soft error of the slave's program interpreter ("?" for an unknown code); lives in
   the library's text buffer. */
QORN_API const char* QORN_CALL SISlaveSoftErrorText(const SlaveSoftError* e);

/* The do-nothing slave operation of slaveless descriptors: any arguments, result 0. */
#ifdef __cplusplus
QORN_API int QORN_CALL ks_com_sample_status(...);
#else
QORN_API int QORN_CALL ks_com_sample_status();
#endif

/* Runs a signal of an ECU (see the modes). ecu and signal: zero-terminated names (modes 1, 2)
   or pointers to uint32_t tokens (3, 4). result: answer buffer; *result_len: its capacity in,
   the answer's length out (with truncation reporting off the full length, only the capacity
   copied). param, param_len: parameter bytes. "Call again": a result > 0 means the request
   runs; call with QORN_SIGNAL_CONTINUE (other arguments ignored) until 0 (done) or < 0. A
   start while a signal runs is queued (one deep). */
QORN_API int QORN_CALL SISignal(int slave_index, int mode, const void* ecu, const void* signal,
                                uint8_t* result, uint16_t* result_len, const uint8_t* param,
                                uint16_t param_len);

/* Numbered services (QORN_SVC_*); each further argument is one intptr_t word (a value or a
   pointer: cast pointers and numbers to intptr_t). mode: 1 starts; 0 continues a running
   service task (100, 101: "call again" while the result is 1); 4 starts one in legacy
   emulation. Results per service; QORN_E_NOT_READY before SIInitialise except "A" services. */
QORN_API int QORN_CALL SIService(int slave_index, int mode, int code, ...);
QORN_API int QORN_CALL SIServiceVaList(int slave_index, int mode, int code, va_list args);

/* CDB queries on the loaded CDB. Texts point into it and stay valid until the next load.
   Number of slave cards; 0 without a CDB. */
QORN_API uint16_t QORN_CALL CdbCards(void);
/* Tokens of an ECU and a signal: 0 found, 1 ECU unknown, 2 signal unknown, 3 no CDB. A null ECU
   name takes *ecu_token; a null signal name stops after the ECU; null token pointers are not
   written. Names compare without regard to case. */
QORN_API int16_t QORN_CALL CdbSignalToken(const char* ecu, const char* signal, uint16_t* ecu_token, uint16_t* signal_token);
/* Card number of an ECU; 0 when unknown or without a CDB. */
QORN_API uint16_t QORN_CALL CdbSgCard(const char* ecu);
/* ECU iteration: initialise, then the next name per call, null at the end. CdbSgGateFind leaves
   out ECUs reached only through a gateway; it shares the cursor with CdbSgFind. */
QORN_API void QORN_CALL CdbSgFindInitialise(void);
QORN_API const char* QORN_CALL CdbSgFind(void);
QORN_API const char* QORN_CALL CdbSgGateFind(void);
/* ECUs behind a gateway in the current build series: initialise with the gateway's name. */
QORN_API void QORN_CALL CdbSgNetFindInitialise(const char* gateway);
QORN_API const char* QORN_CALL CdbSgNetFind(void);
/* Signals of an ECU: initialise with the ECU's name (kept, not copied), then the next name. */
QORN_API void QORN_CALL CdbSignalFindInitialise(const char* ecu);
QORN_API const char* QORN_CALL CdbSignalFind(void);
/* Identification text index of a group; null when out of range. */
QORN_API const char* QORN_CALL CdbGetSgIdent(uint8_t group, uint8_t index);
/* Supplier text; null when out of range. */
QORN_API const char* QORN_CALL CdbGetLieferantIdent(uint8_t index);
/* Name of a telegram of an ECU (kind 0 request, 1 answer) by number or, with by_public_token,
   by public token; null for ECU token 0xFFFF, "" without a CDB. */
QORN_API const char* QORN_CALL CdbTelName(uint16_t ecu_token, uint16_t kind, uint32_t number, uint32_t by_public_token);

#endif
