// Slave systems: the slave string and its openers, binding the driver libraries, the slave
// table and the text description of a configured slave.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/slave_io.h"

// The CDB path and the names taken from it keep at most this many characters.
constexpr size_t kCdbNameChars = 199;
// The network and Corvex slaves take only this many characters of the flash-cache name.
constexpr size_t kShortFlashNameChars = 11;
constexpr int kHostValues = 3;

// What the library hands to every descriptor it builds; filled by initialisation and services.
struct SISlaveHost {
    char cdb_path[kCdbNameChars + 1];
    char cdb_file_name[kCdbNameChars + 1];
    char flash_name[kCdbNameChars + 1];
    SlaveFirmwareReadFn read_firmware_table;
    SlaveFirmwareLoadedFn firmware_loaded;
    SlaveMasterExceptionFn master_exception;
    SlaveHostCallbackFn host_callback;  // service 29
    intptr_t vci_values[kHostValues];     // services 1088 and 1091
    intptr_t brekd_values[kHostValues];   // service 1088
    intptr_t corvex_values[kHostValues];  // service 1092
};

extern SISlaveHost g_si_slave_host;

// Takes the CDB argument's path, file name (without drive and folder) and flash-cache name,
// each cut to kCdbNameChars. A null argument clears them.
void SISetCdbNames(const char* cdb);

// 0 with *descriptor; -68 no keyword or a bad option; -75 no memory; -192 a driver library or
// export missing. *descriptor is non-null only when a boot answered 99: then only a descriptor
// of the BrekT opener is accepted (-68 for any other) and it is reused.
int DetermineSlaveSystem(const char* slave_string, slave_io** descriptor);
// 0 not a DEBUG option; 1 taken (*text advanced, debug level set); -68 malformed.
int SIParseDebugOption(const char** text);
// The slave of the CDB's first card: 0, 1 when the CDB has no card, -75 no memory.
int SIDefaultSlaveFromCdb(slave_io** descriptor);
// The operations a card type of the CDB gets there (none for a type the build does not know).
void SIFillCardTypeOps(slave_io* d, int type);
// Releases the driver libraries (terminate service); their slaves can no longer be used.
void SIFreeSlaveDlls();
// True when a driver library serves the slave under the index and has not been released.
bool SIServedByDriver(int slave_index);
// Sends the close ioctl (SIOCLOSEB) to every slave a driver library serves but the one under
// `closed` (closed by the caller already; -1: none), so that the drivers' threads and ports
// are gone before the libraries are released.
void SICloseDriverSlaves(int closed);

// A zero-filled descriptor, or null; freed only with SIFreeSlaveDescriptor.
slave_io* SINewSlaveDescriptor();
void SIFreeSlaveDescriptor(slave_io* d);
// True for a descriptor that the BrekT opener made: only such a descriptor may answer its
// boot with 99 (SI_TOOLKIT_SWITCH_RET).
bool SIMadeByBrekT(const slave_io* d);
// Records that the descriptor holds operations of a driver library (done by the binding): 0, or
// -75. Its slave and every channel set up from it are forgotten when the libraries are released.
int SINoteDriverOps(const slave_io* d);
bool SIHoldsDriverOps(const slave_io* d);
// True when both descriptors were made by the BrekT opener from the same COM number and options,
// whether the stored one has been switched to BrekD since or not.
bool SISameBrekTSlave(const slave_io* stored, const slave_io* fresh);
// The Ventrosil ioctl kept by the BrekT opener for the terminate service; null until then and
// after SIFreeSlaveDlls.
SlaveIoctlFn SIBrekTTerminateHook();

// Do-nothing slave operations of the slaveless COM and CDB-default descriptors (boot, write,
// read and ioctl answer 0; no reboot). They stand in for the legacy export
// ks_com_sample_status, which is written with the task engine.
void SIFillSlavelessOps(slave_io* d);
// True when the descriptor has those operations.
bool SIIsSlaveless(const slave_io* d);
// The read of the do-nothing operations (slaveless descriptors, the Palvo placeholder): it
// reports delivery with no slave behind it, so nothing ever moves.
int SIPlaceholderRead(int slave_index, uint8_t* buffer, int length);

// The slave table: descriptors by slave index, never freed.
struct SISlaveEntry {
    slave_io* io;
    bool released;  // its driver library was released: its operations must not be called
};
struct SISlaveTable {
    SISlaveEntry* entries;
    int count;
    int capacity;
};
extern SISlaveTable g_si_slaves;

constexpr int kSlaveTableGrowth = 5;

// Makes room for one more entry (grows by kSlaveTableGrowth): 0, or -75.
int SISlaveTableMakeRoom();
// Stores the descriptor at the end: its slave index, or -75.
int SISlaveTableAppend(slave_io* d);
// The table starts again at index 0 (the old entries are forgotten).
void SISlaveTableRestart();
// At unload: the table and every descriptor it held or forgot go back to the heap (an unloaded
// library would otherwise leave them to the process for good).
void SIReleaseSlaveTable();
// At unload: what the library noted of its descriptors goes.
void SIReleaseSlaveStrings();
// The index of the first stored descriptor naming the same slave (mux mode, port and unit, or
// the same BrekT slave), released ones included, or -1.
int SISlaveTableFindSame(const slave_io* d);
// A released entry takes a new descriptor (its driver was loaded again); the old one is kept
// like a forgotten one.
void SISlaveTableRenew(int slave_index, slave_io* d);
// True when an entry of this type letter lost its driver library.
bool SISlaveTableHoldsReleased(uint32_t type);
// The descriptor under a slave index; null for an index that is unknown, forgotten, or whose
// driver library was released.
slave_io* SISlaveAt(int slave_index);

// Text of the slave under the index (service 308): 0, or -73 when no usable slave is stored
// under it. The text lives in one buffer that the next call overwrites.
int SISlaveDescriptionOf(int slave_index, const char** text);
// The same text; empty for an index without a usable slave.
const char* SISlaveDescription(int slave_index);
