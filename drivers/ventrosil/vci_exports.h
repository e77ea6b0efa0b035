// The driver's exports: boot, reboot, write and read, and the process-wide state they keep.
#pragma once
#include "drivers/ventrosil/vci_slave.h"
#include "shared/slave_io.h"

constexpr int kVciToolkitSwitch = 99;
constexpr int kVciShift = 10000;
constexpr uint32_t kVciRebootPauseMs = 5000;
constexpr char kVciApplication[] = "qorn";

struct VciExportState {
    VciSlaveRecord* slave;      // null while no multiplexer is connected
    int last_error;             // what write, read and ioctl return without a slave record
    char* firmware_path;        // copy of the descriptor's CDB path
    VciLocateSettings settings; // what the boot hands the locate
};
VciExportState* VciExports();
// Frees the firmware path copy, clears the exports-active flag and closes the slave record.
void VciExportsClose();
// Library unload: the toolkit thread of the kept record must not outlive the code.
void VciExportsDetach();

#include "qorn/qorn_vci.h"
