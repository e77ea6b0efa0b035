// Commands the library sends to the slave while a request runs. All but SISelectMuxPin are
// task handlers started with SITaskCall; see each for its argument format.
#pragma once
#include <cstdint>

#include "core/channel.h"

// Command codes (byte 0 of the command record, and the tag of their answers).
constexpr uint8_t kSICmdReserve = 3;
constexpr uint8_t kSICmdStatus = 4;
constexpr uint8_t kSICmdData = 5;
constexpr uint8_t kSICmdTableAf = 6, kSICmdTableAtp = 7, kSICmdTableAtd = 8, kSICmdTableEr = 9;
constexpr uint8_t kSICmdStartAf = 10;
constexpr uint8_t kSICmdStartAfCached = 11;
constexpr uint8_t kSICmdValue = 12;
// Free one table entry: code kSICmdFreeEntry + table kind, byte 1 the pin, bytes 2-3 the index.
constexpr uint8_t kSICmdFreeEntry = 0x40;

// Reservation flags and the status of a reservation the slave cannot hold.
constexpr int kSIReserveRelease = 0, kSIReserveSizes = 1;
constexpr int kSIErrSlaveMemory = -2002;
constexpr int kSIErrMuxSelect = -191;
constexpr int kSIErrUnreachable = -5004;
constexpr uint8_t kSIReserveNoCache = 5;  // the slave lacks the ECU's cached tables

// "pu": data, length. Sends in chunks of at most 200 bytes; a refused chunk is offered again
// at the next step. Ends with event 0.
int SISendBlock();
// Plain call: 0, -191, -5004 or the exception status (8, 9, 10) set on the channel.
int SISelectMuxPin(uint16_t pin_plus_1, uint16_t type, uint16_t argument, int retry);
// Library-wide settings of every mux select (services 31 and 32), whichever channel set them.
struct SIMuxSettings {
    uint8_t type_no_bit7;      // clear bit 7 of the type
    uint8_t pin_override_set;  // select pin_override + 1 instead of the asked pin
    uint16_t pin_override;
};
extern SIMuxSettings g_si_mux_settings;
// No arguments: starts the current signal's AF program; ends with event 0 once sent.
int SIStartAfCmd();
// "uu": table set (pin, or 50), flag (1 reserve with sizes, 0 release). Event 105 with 0 or
// -2002; a slave without the ECU's cached tables gets SLAVE_DSO_LOAD and the command repeats.
int SIReserveTablesCmd();
// No arguments: sends the table entry prepared in the channel; event 105 with its status byte.
int SIDownloadTableCmd();
// "pu": record (code and byte 1), value (bytes 2-3). Ends with event 0 once sent.
int SISendCmdHeader();
// No arguments: status query; both answer words go to ch->cmd_answer, event 105 with the second.
int SIWaitCmdAnswer();
// "p": u32* word for the answer (may be null). Value query; resets the receive side and
// forgets the running program. Ends with event 0.
int SICmdRoundTrip();
// "ipu": argument, data, length. A non-zero answer status becomes exception 13. Event 0.
int SICmdWithData();

