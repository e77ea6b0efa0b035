// The openers of the slave string that every build shares, and what each build profile gives:
// its keyword table, its openers and the text that names a configured slave.
#pragma once
#include <cstddef>

#include "core/slave_system.h"

using SIOpenerFn = int (*)(const char* text, slave_io** descriptor);

struct SISlaveKeyword {
    const char* keyword;  // compared without regard to case; null ends the table
    SIOpenerFn opener;
};

// The build's keyword table, in the order DetermineSlaveSystem tries it.
const SISlaveKeyword* SISlaveKeywords();
// The opener that may take a descriptor again after its boot answered 99 (BrekT).
SIOpenerFn SISwitchOpener();
// The boot operation of the build's Palvo board (the description names such a slave a Palvo).
SlaveBootFn SIPalvoBoot();
// The description of a network slave of type letter `type`, or null when the build has none.
const char* SINetworkSlaveText(uint32_t type);

// Shared openers: each makes a new zeroed descriptor (BREKD copies its own over one handed in,
// and only when it succeeds) and gives
// 0, -68, -75 or -192 as DetermineSlaveSystem does.
int SIOpenCom(const char* p, slave_io** descriptor);
int SIOpenSio(const char* p, slave_io** descriptor);
int SIOpenBrekA(const char* p, slave_io** descriptor);
int SIOpenBrekC(const char* p, slave_io** descriptor);
// hand_print_hooks: the driver's print hooks are set to the network library's.
int SIOpenBrekD(const char* p, slave_io** descriptor, bool hand_print_hooks);

struct SIPalvoOps {
    SlaveBootFn boot;
    SlaveWriteFn write;
    SlaveReadFn read;
    SlaveIoctlFn ioctl;
};
// The board's four operations into the descriptor; it has no reboot operation.
void SIApplyPalvoOps(slave_io* d, const SIPalvoOps& ops);
// Board address (4 or 5 hex digits, optionally after "adr=0x"), mux, kl15 and DEBUG options.
int SIOpenPalvo(const char* p, slave_io** descriptor, const SIPalvoOps& ops);

// The network slaves: VCI (an optional "a.b.c.d:port") or Ventrosil ("RAM" options).
constexpr uint32_t kSIDefaultTcpPort = 4000;
struct SINetworkOpener {
    bool with_address;
    uint32_t type;       // type letter of the descriptor
    size_t flash_chars;  // characters of the flash-cache name it keeps
    int (*bind)(slave_io* d);  // binds the driver's operations: 0 or -192
    uint32_t port = kSIDefaultTcpPort;  // the port field when no address gives one (0: the driver's)
    uint16_t unit = 0;         // Ventrosil: "RAM" sets 1
};
int SIOpenNetwork(const char* p, slave_io** descriptor, const SINetworkOpener& how);

// BrekT's first open: the rest of the string (its number skipped) opened as a Ventrosil slave
// in mux mode 1, and registered as made by BrekT.
int SIOpenBrekTNetwork(const char* p, slave_io** descriptor, int (*open_ventrosil)(const char*, slave_io**));

// The flash-cache name becomes at most max_chars of the CDB's file name.
void SISetFlashName(size_t max_chars);
void SICopyHostValues(slave_io* d, const intptr_t (&values)[kHostValues]);
