// Logon, firmware checks and transfers, the driver's own reader of the firmware container
// and the progress window.
#pragma once
#include <cstdint>
#include <cstdio>

#include "drivers/ventrosil/vci_slave.h"
#include "shared/firmware_names.h"

constexpr int kVciErrSocketLayer = -300;
constexpr int kVciErrContainer = -90;
constexpr int kVciErrTempFile = -92;
constexpr int kVciErrNoFlashSpace = -703;
constexpr int kVciErrFlashCorrupt = -708;

// The firmware name table of the Ventrosil connection.
extern const char* const kVciNameTable[kVciNameTableSize];
inline constexpr const auto& kVciBootEntry = kFwVciBoot;
constexpr char kVciFlashOperating[] = "OstrelGo";
constexpr char kVciFlashTl[] = "TLSlave";

int SIVCILogon(const VciLocateSettings* settings, VciSlaveRecord* slave);
int SIVCIIPLogon(const VciLocateSettings* settings, VciSlaveRecord* slave);
int SIVCIFirmwareToRAM(VciSlaveRecord* slave, const char* container, const char* entry);
int SIVCICheckFirmware(VciSlaveRecord* slave, const char* container, int logon_result, uint16_t* flags);
int SIVCIProgramFlash(const char* entry, const char* container, VciSlaveRecord* slave, const char* flash_name);
int FetchDebugData(VciSlaveRecord* slave);
// Prints the flash directory and keeps the flash versions of the two firmware files.
int VciPrintDirectory(VciSlaveRecord* slave);

// Container reader: positions *io at the entry's first header byte (the caller closes it).
// Without io only tests that the file opens. A name beginning with "*" matches every entry
// name that ends with the rest, without regard to case.
int GpdOpenEntry(const char* file, const char* entry, std::FILE** io);
// Compares the entry name at the file position with the wanted one and leaves the file behind
// the name's zero: 1 match, 0 none, -1 read error.
int GpdMatchName(std::FILE* f, const char* wanted);
// Opens an entry for streaming: length of the image (with_headers: positioned at the image
// start and the 30 header bytes counted), and its file version.
int GpdOpenStream(const char* file, const char* entry, bool with_headers, std::FILE** io, uint32_t* length,
                  uint32_t* version);
// File versions of a name list; a missing entry counts as 0.
int GpdVersions(const char* file, const char* const* names, int count, uint32_t* out);
// Copies the image data of an entry to a new file.
int GpdExtract(const char* file, const char* entry, const char* target);

// Progress window (outside library, loaded from beside this one).
void FlyerShow(const char* title, const char* text);
void FlyerSetProgress(int percent);
void FlyerHide();
void FlyerUnload();
bool FlyerLoaded();

// Wires the control protocol's hooks to this module and the threads.
void VciInstallHooks();
