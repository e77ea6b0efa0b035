#include "drivers/ventrosil/vci_exports.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_ioctl.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_toolkit.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/file_version.h"

namespace {

constexpr uint32_t kDefaultToolkitTimeout = 360000;
constexpr int kPromptBuffer = 1000;
VciExportState g_exports;  // plain storage: nothing to destroy at unload

void version_text(char* out, size_t cap) {
    out[0] = '\0';
    char path[4096];
    FileVersion v{};
    if (dynlib_path_beside("QornVCI.dll", reinterpret_cast<const void*>(&SlaveVCIBoot), path, sizeof path) &&
        file_version_read(path, &v) == 0)
        std::snprintf(out, cap, "%d.%02d.%02d.%02d", v.part[0], v.part[1], v.part[2], v.part[3]);
}

// A zero timeout in the ini settings selects the default here, and an empty directory becomes
// nullptr. The directory pointers refer to the ini settings' own text, so that storage must
// outlive the locate settings.
void build_settings(VciLocateSettings& st, const slave_io* desc) {
    const VciIniSettings* ini = VciSettings();
    st = VciLocateSettings{};
    st.control_port = static_cast<uint16_t>(desc->port);
    st.receive_timeout_ms = ini->ip_receive_timeout != 0 ? ini->ip_receive_timeout : 5000;
    st.resync_attempts = static_cast<uint16_t>(ini->ip_resync_attempts);
    st.toolkit_channel = 1;
    st.toolkit_connect_timeout_ms = ini->toolkit_connect_timeout != 0 ? ini->toolkit_connect_timeout : kDefaultToolkitTimeout;
    st.report_flash_integrity_failure = ini->report_flash_integrity_failure;
    st.report_error_on_low_vbatt = ini->report_error_on_low_vbatt;
    st.defer_ce_response = 1;
    st.brekd_switch_allowed = desc->mux_mode;
    st.toolkit_dll_dir = ini->toolkit_api_dll_dir[0] != '\0' ? ini->toolkit_api_dll_dir : nullptr;
    st.network_log_dir = ini->network_log_dir[0] != '\0' ? ini->network_log_dir : nullptr;
    st.abort_on_tcp_error = ini->abort_on_tcp_error;
    st.voltage_on_tcp_error = ini->voltage_on_tcp_error;
    st.cpu_load_reduction = ini->cpu_load_reduction;
}

// Returns 0 only with a slave open. The print hook goes in before the first boot message, and the
// ini settings are loaded before build_settings reads them.
int prologue(slave_io* desc) {
    char version[32];
    version_text(version, sizeof version);
    VciTrace("\n##############################################\n");
    VciTrace("%s-SlaveVCIBoot V%s\n", TimestampText(), version);
    VciTrace("##############################################\n\n");
    if (desc->host_hook[0] != 0) VciSetPrintHook(reinterpret_cast<SlavePrintHookFn>(desc->host_hook[0]));
    LoadIniSettings();
    delete[] g_exports.firmware_path;
    // Cleared before the allocation below, so a throwing new can't leave a dangling pointer for
    // the next delete[].
    g_exports.firmware_path = nullptr;
    if (desc->cdb_path != nullptr) {
        size_t n = std::strlen(desc->cdb_path) + 1;
        // A private copy, because later ioctls use the path after the host's descriptor may be
        // gone.
        g_exports.firmware_path = new char[n];
        std::memcpy(g_exports.firmware_path, desc->cdb_path, n);
    }
    VciBootState* boot = VciBoot();
    boot->flash_cache = desc->flash_cache;
    boot->host_flag = desc->host_flag;
    // The descriptor keeps its mux mode and unit: the library finds a booted slave again by
    // them. The firmware always goes to RAM.
    build_settings(g_exports.settings, desc);
    VciTrace("\n##### QORN DEBUG ACTIONS ACTIVE(1)\n\n");
    VciBootMessage("Locate Ventrosil:\n");
    g_exports.last_error = 0;
    // A repeated boot closes the earlier slave before its pointer is reused.
    if (g_exports.slave != nullptr) SIVCIClose(&g_exports.slave);
    int r = SIVCIRelocate(&g_exports.slave, &g_exports.settings, g_exports.firmware_path, 4, kVciApplication);
    if (r == kVciErrBrekDSelected) {
        VciBootMessage("Ventrosil toolkit reports selection of BrekD\n");
        // Returned unshifted; being nonzero, it also ends the boot before any firmware is loaded.
        return kVciToolkitSwitch;
    }
    if (r != 0) {
        VciBootMessage("Logon error (%s)\n", vci::SlaveErrorText(r));
        return r - kVciShift;
    }
    VciBootMessage("Logon OK.\n");
    return 0;
}

// Needs the slave opened by prologue.
int firmware_boot(slave_io* desc, int index) {
    VciSlaveRecord* s = g_exports.slave;
    VciBootMessage("Boot QORN via RAM:\n");
    if (int e = SIVCIFirmwareToRAM(s, g_exports.firmware_path, kVciBootEntry)) {
        VciBootMessage("Error loading %s to RAM (%s)\n", kVciBootEntry, vci::SlaveErrorText(e));
        return e - kVciShift;
    }
    VciBootMessage("Boot OK.\n");
    SIVCIDeviceService(s, 11, 1, 0, nullptr);
    // The map for an unknown cable is chosen first, so one is selected even if the device
    // information fails; success replaces it by the map for the cable type read.
    VciChoosePinMap(0, false);
    if (PrintDeviceInfo(s) == 0) VciChoosePinMap(VciBoot()->cable_type, true);
    if (int rc = VciReadDsoTable(g_exports.firmware_path)) return rc;
    // The result is not checked, so the boot still returns 0 when this update fails.
    UpdateFlashCDB(s, desc, index);
    return 0;
}

int boot(int index, slave_io* desc) {
    if (desc == nullptr) return kVciErrParameter - kVciShift;
    if (int rc = prologue(desc)) return rc;
    return firmware_boot(desc, index);
}

}  // namespace

VciExportState* VciExports() { return &g_exports; }

void VciExportsClose() {
    delete[] g_exports.firmware_path;
    g_exports.firmware_path = nullptr;
    // The flag lives in the slave record, so it is cleared before the record is closed.
    if (g_exports.slave != nullptr) g_exports.slave->exports_active.store(0);
    SIVCIClose(&g_exports.slave);
}

// Stops only the toolkit and leaves the slave record open; the unload routine calls this before it
// stops the threads.
void VciExportsDetach() {
    if (g_exports.slave != nullptr && g_exports.slave->toolkit != nullptr)
        SIVCIStopToolkit(static_cast<VciToolkit*>(g_exports.slave->toolkit));
}

int SlaveVCIBoot(int slave_index, slave_io* desc) {
    try {
        return boot(slave_index, desc);
    } catch (const std::bad_alloc&) {
        // A failed allocation becomes an error code here, so it doesn't propagate into the host.
        return kVciErrNoMemory - kVciShift;
    }
}

// With a null descriptor the slave is already closed and the pause spent by the time the parameter
// error comes back.
int SlaveVCIReboot(int slave_index, slave_io* desc) {
    SIVCIClose(&g_exports.slave);
    clock_sleep_ms(kVciRebootPauseMs);
    return SlaveVCIBoot(slave_index, desc);
}

int SlaveVCIWrite(int, const uint8_t* data, int length) {
    VciSlaveRecord* s = g_exports.slave;
    if (s == nullptr) return g_exports.last_error;
    if (length == 0) return 0;
    if (data == nullptr || length < 0) return kVciErrParameter - kVciShift;
    VciActivateExports(s);
    int r = VciSlaveWrite(s, data, length);
    if (r >= 0) return r;
    VciTrace("%s-VCIWrite ERROR %d\n", TimestampText(), r);
    return r - kVciShift;
}

int SlaveVCIRead(int, uint8_t* buffer, int length) {
    VciSlaveRecord* s = g_exports.slave;
    if (s == nullptr) return g_exports.last_error;
    if (length == 0) return 0;
    if (buffer == nullptr || length < 0 || length > 0xFFFF) return kVciErrParameter - kVciShift;
    VciActivateExports(s);
    int r = VciSlaveRead(s, buffer, length);
    if (r >= 0) return r;
    VciTrace("%s-VCIRead ERROR\n", TimestampText());
    return r - kVciShift;
}

namespace {
// Unlike VciExportsClose, this keeps the firmware path.
void terminate_slave() { SIVCIClose(&g_exports.slave); }
}  // namespace

int SlaveVCIIoctl(int, int code, ...) {
    va_list ap;
    va_start(ap, code);
    // Both arguments are fetched before the code is looked at, so callers must pass two of
    // intptr_t width for every code.
    intptr_t a0 = va_arg(ap, intptr_t), a1 = va_arg(ap, intptr_t);
    va_end(ap);
    // The address of last_error is handed over, so the ioctl can set the value that write and read
    // return when no slave is open.
    VciIoctlTarget target{g_exports.slave, g_exports.firmware_path, &g_exports.last_error, VciExportsClose,
                          terminate_slave};
    try {
        return VciIoctlOn(&target, code, a0, a1);
    } catch (...) {
        return kVciErrNoMemory - kVciShift;
    }
}

void DovelPromptArg(const char* format, va_list args) {
    char text[kPromptBuffer];
    std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
    VciPromptText(text);
    VciTrace("%s", text);
}
