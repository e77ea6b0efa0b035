// Device services (control messages), slave commands and flash-disk commands (SIFS frames
// through the command ring), line switching for the mux ioctls, the device information print,
// the CDB's DSO table and the flash CDB.
#pragma once
#include <cstdint>
#include <string>

#include "drivers/ventrosil/vci_slave.h"
#include "shared/slave_io.h"

constexpr int kVciErrNoCdb = -73;
constexpr int kVciErrCdbMemory = -75;
constexpr int kVciErrNoFrame = -1;
constexpr uint32_t kFlashShortTimeout = 30000;
constexpr uint32_t kFlashLongTimeout = 60000;
constexpr int kVciPinNone = 0;
constexpr int kVciPinSpecial = 45;
constexpr uint16_t kVciWeakLineMv = 2001;

// What the boot keeps for the life of a connection (one multiplexer per process).
struct VciBootState {
    uint32_t flash_cache = 0;
    uint32_t host_flag = 0;
    uint16_t cable_type = 0;
    const uint8_t* pin_map = nullptr;
    int pin_map_size = 0;
    bool l_line_switched = false;
    VciDeviceData device{};
    // DSO table of the CDB file.
    VciDsoEntry* dso = nullptr;
    int dso_count = 0;
    uint32_t dso_check = 0;
    uint8_t* index_frame = nullptr;
    uint32_t index_size = 0;
    int index_entry = -1;  // the table entry whose data index_frame holds
};
VciBootState* VciBoot();
// Frees the DSO table and the index frame.
void VciFreeDsoTable();

// Boot messages go through the host's print hook when it gave one, else to the trace.
void VciSetPrintHook(SlavePrintHookFn hook);
void VciBootMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

// service 4, 5: a = argument byte; 6: data = 6 bytes out; 7: a = line, b = pin | flags << 8,
// data = u16 out; 8: data = 4 argument bytes in; 9: data = u16 cable type out; 10: data =
// 40 bytes out; 11: a, b as u16; 17: data = 80 bytes out.
int SIVCIDeviceService(VciSlaveRecord* slave, int service, int a, int b, void* data);
int SIVCIVKLine(VciSlaveRecord* slave, int line, uint16_t* out);
int VciSwitchLine(VciSlaveRecord* slave, int line, int pin);
// Line switching of the mux ioctls for a multiplexer pin; *status 2 when a measured K-line
// is weak. 0 or an exchange error.
int VciSwitchLines(VciSlaveRecord* slave, int pin, int option, int* status);
// Pin map of the cable: connector pin (1-based; 0 none, 45 special) to multiplexer pin;
// -1 for a pin outside the map.
int VciMapPin(int connector_pin);
void VciChoosePinMap(uint16_t cable_type, bool known);

// One SIFS command and its reply: the reply's status byte or an error; the reply's data
// length in *rx_length when given.
int SlaveCommand(VciSlaveRecord* slave, int tx_length, uint8_t command, const uint8_t* tx, uint8_t* rx,
                 int rx_capacity, int* rx_length = nullptr);

// The library's write and read of slave data, paced as idle polls (shared/idle_pace.h): the
// slave's status byte (1: nothing yet, not taken) or an error. A read answered with status 0
// and fewer bytes than asked is -14: the rest of the buffer would pass for answer bytes.
int VciSlaveWrite(VciSlaveRecord* slave, const uint8_t* data, int length);
int VciSlaveRead(VciSlaveRecord* slave, uint8_t* buffer, int length);

// Flash disk.
using VciProgressFn = void (*)(int percent);
int VciFlashFormat(VciSlaveRecord* slave);
int VciFlashDelete(VciSlaveRecord* slave, const char* name);
int VciFlashReadDirectory(VciSlaveRecord* slave);
// The version of the directory entry named `name` (case ignored; the last of several), 0 when
// the directory read last has none.
uint32_t VciFlashVersion(const VciSlaveRecord* slave, const char* name);
int VciFlashWrite(VciSlaveRecord* slave, const char* name, uint32_t size, uint32_t version, uint8_t attribute,
                  const VciStreamSource* source, VciProgressFn progress);
int VciFlashIntegrity(VciSlaveRecord* slave);
int VciFlashInfo(VciSlaveRecord* slave, uint32_t* first, uint32_t* free_bytes);
int VciFlashMakeRoom(VciSlaveRecord* slave, uint32_t needed);

int PrintDeviceInfo(VciSlaveRecord* slave);
// The name of the CDB file on the flash disk: its short (8.3) name where the file system keeps
// one, else its name; at most 11 characters.
std::string VciFlashCdbName(const char* path);
int VciReadDsoTable(const char* cdb_path);
int UpdateFlashCDB(VciSlaveRecord* slave, slave_io* desc, int slave_index);
int VciLoadDsoFrame(VciSlaveRecord* slave, const char* cdb_path, int k);
