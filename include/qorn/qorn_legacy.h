/* QORN: the calls of the older tester interface (cm_*, ks_*, dpr_*), on top of qorn.h.
   Every call works on slave index 0 (the dpr_* calls take one). Calls with a "start" argument
   are non-blocking like SISignal: non-zero starts, 0 continues; they return 1 while the
   operation runs, 0 when it is done, a negative code on error. */
#ifndef QORN_LEGACY_H
#define QORN_LEGACY_H

#include <stdint.h>

#include "qorn.h"

/* Result codes of this layer besides the SI codes. */
#define KS_ERR_NOT_IN_LIST (-32)    /* telegram not in the list (or the slot holds no table) */
#define KS_ERR_AT_NUMBER (-33)      /* AT number 400 or more, or no free AT slot */
#define KS_ERR_ER_NUMBER (-34)      /* ER number 200 or more, or no free ER slot */
#define KS_ERR_NOT_RUNNING (-98)    /* continued while nothing of that kind runs */
#define KS_ERR_NO_UBATT (-501)      /* battery voltage not available */

#define KS_ECU_SLOTS 256
#define KS_AT_NUMBERS 400
#define KS_ER_NUMBERS 200

#pragma pack(push, 1)

/* The tester's description of one ECU. Pointer words are intptr_t (4 bytes in the 32-bit
   build, where the offsets are 0, 2, 6, 10, 14, 18, 22, 27, 28).
   at_templates: array of pointers to 18-byte telegram templates; at_data: array of pointers to
   data items; at_list: entries 'A' t d | 'B' p k bytes[k] | 'C' p q k groups[k][q-p+1], ended
   by 'X'. er_templates: pointers to 20-byte templates; er_data: pointers to {u8 n, n bytes};
   er_list: entries 'K' t d, ended by 'X'. A null list means no telegrams of that kind. */
typedef struct KsEcuTable {
    uint8_t protocol; /* 1 and 6 use emulation token a, 3 token b */
    uint8_t reserved1;
    intptr_t at_templates;
    intptr_t at_data;
    intptr_t at_list;
    intptr_t er_templates;
    intptr_t er_data;
    intptr_t er_list;
    uint8_t reserved2;
    uint8_t line;  /* switched before a dialog (service 3 or 11 with line + 3) */
    uint8_t flags; /* KS_FLAG_* */
} KsEcuTable;

#define KS_FLAG_NO_IGNITION_CHECK 0x01
#define KS_FLAG_FIRST_SWITCH_NO_CONTACT_TEST 0x02
#define KS_FLAG_NO_LINE_SWITCH 0x08

/* The telegram work area (276 bytes). AT: data[0..length) are the data bytes. ER: length is a
   template byte, data[0] a template byte, data[1] the data length n, data[2..2+n) the bytes. */
typedef struct KsTelegram {
    uint32_t kind;
    uint32_t value; /* passed on divided by 100 */
    uint8_t unit;   /* unit of time 1 (AT kind 2) */
    uint32_t time1;
    uint32_t time2;
    uint8_t length;
    uint8_t data[258];
} KsTelegram;

/* Service 100's first argument. */
typedef struct KsAtRecord {
    uint16_t slot;
    uint8_t b2, b3, b4, b5, b6, b7;
    uint32_t value;
    uint16_t time1;
    uint16_t time2;
    uint8_t b16;
    uint8_t kind;
} KsAtRecord;

/* Service 100's second argument: the slave reads length_plus_2 + 6 bytes of it. */
typedef struct KsAtData {
    uint8_t slot;
    uint8_t b1;
    uint16_t length_plus_2;
    uint16_t length;
    uint8_t data[257];
} KsAtData;

/* Service 101's first argument. */
typedef struct KsErRecord {
    uint16_t slot;
    uint8_t b2, b3, b4, b5, b6, b7;
    uint32_t value;
    uint16_t time2;
    uint16_t time1;
    uint8_t b16, b17;
    uint16_t w18;
    uint8_t b20, b21;
    uint16_t length;
} KsErRecord;

#pragma pack(pop)

/* Request interface. */
QORN_API int QORN_CALL cm_initialise(int mode);
QORN_API int QORN_CALL cm_signal(int mode, uint32_t ecu_token, uint32_t signal_token, uint8_t* result,
                                 uint16_t* result_len, const uint8_t* param, uint16_t param_len);
/* Further arguments: one intptr_t word each, as SIService takes them. */
QORN_API int QORN_CALL cm_service(int mode, int code, ...);
QORN_API int QORN_CALL cm_sg_token(const char* ecu, uint16_t* ecu_token);
QORN_API int QORN_CALL dpr_set_event(int slave_index, uint8_t line, uint8_t value);
QORN_API int QORN_CALL dpr_get_event(int slave_index, uint8_t line);

/* Set-up. The two texts are kept as given and must stay valid. */
QORN_API const char* QORN_CALL ks_system_set(const char* cdb, const char* slave_string);
QORN_API uint32_t QORN_CALL ks_emu_tokens(uint32_t a, uint32_t b);
/* The table stays the caller's and must stay valid while registered. */
QORN_API void QORN_CALL ks_sg_tab_set(int slot, KsEcuTable* table);
QORN_API int QORN_CALL ks_dpr_boot(int mode, uint32_t state);
QORN_API int QORN_CALL ks_dpr_boot_state(uint32_t state);
QORN_API int QORN_CALL ks_dpr_ubatt(void);
QORN_API void QORN_CALL ks_dpr_reset(void);
QORN_API void QORN_CALL SINTBegin(void);

/* Communication. */
QORN_API int QORN_CALL ks_com_initialise_comms(void);
QORN_API int QORN_CALL ks_com_restart_comms(void);
QORN_API int QORN_CALL ks_com_restart(uint32_t unused, int slot);
QORN_API int QORN_CALL ks_com_sample_zuend_aus(void);
QORN_API int QORN_CALL ks_com_sample_zuend_aus_kontakt(void);
QORN_API int QORN_CALL ks_com_zaus_check_set(void);
QORN_API uint32_t QORN_CALL ks_com_start_hog_time(void);
QORN_API int QORN_CALL ks_com_hog_timeout(void);
QORN_API int QORN_CALL ks_com_start_sequence_time(uint32_t seconds);
QORN_API int QORN_CALL ks_com_sequence_timeout(void);
QORN_API int QORN_CALL ks_com_baudrate(int on, uint32_t baud);
QORN_API int QORN_CALL ks_com_check_status_block(uint8_t status);

/* Dialogs: send request telegram at_number, expect answer er_number. */
QORN_API int QORN_CALL ks_com_dialog(uint32_t start, uint32_t slot, uint32_t at_number,
                                     uint32_t er_number, uint8_t* result, uint8_t extra, uint8_t capacity);
/* *result_len: capacity in, answer length out. */
QORN_API int QORN_CALL ks_com_free_dialog(uint32_t start, uint32_t slot, uint32_t at_number,
                                          uint32_t er_number, uint8_t* result, uint16_t* result_len);
QORN_API int QORN_CALL ks_com_start_aufrecht(uint32_t start, int slot, uint32_t at_number, uint32_t er_number);
QORN_API int QORN_CALL ks_com_end_aufrecht(int stop);
/* The number list stays the caller's until the preload is done. */
QORN_API int QORN_CALL ks_com_preload_at(uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count);
QORN_API int QORN_CALL ks_com_preload_er(uint32_t start, uint32_t slot, const uint8_t* numbers, uint8_t count);

/* Telegrams. */
QORN_API int QORN_CALL ks_tel_select_at(int slot, int number);
QORN_API int QORN_CALL ks_tel_store_at(int start, int slot, int number);
QORN_API int QORN_CALL ks_tel_select_er(int slot, uint32_t number);
QORN_API int QORN_CALL ks_tel_store_er(int start, int slot, int number);
QORN_API int QORN_CALL ks_tel_protocol(int slot);
QORN_API KsTelegram* QORN_CALL ks_tel_hold_get(void);
QORN_API void QORN_CALL ks_tel_kontakt_test_on(void);
QORN_API void QORN_CALL ks_tel_kontakt_test_off(void);

#endif
