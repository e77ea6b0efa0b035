#include "drivers/ventrosil/vci_toolkit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/temp_dir.h"
#include "platform/wait.h"
#include "shared/firmware_container.h"
#include "shared/firmware_names.h"

namespace {

constexpr char kToolkitLibrary[] = "ToolkitAPIDll.dll";
// The order must match the function pointers in tk->fn, because SIVCILoadToolkit fills that
// structure by index. Swapping two names would call one function through the other's signature.
constexpr const char* kToolkitNames[kVciToolkitFnCount] = {
    "VORKToolkitInitialiseToolkit", "VORKToolkitUnInitialiseToolkit", "VORKToolkitSelectDevice",
    "VORKToolkitGetSelectedDevice", "VORKToolkitGetConnectedDevice", "VORKToolkitIsChannelConnected",
    "VORKToolkitIsDevicePresent", "VORKToolkitConnect", "VORKToolkitReconnect", "VORKToolkitDisconnect",
    "VORKToolkitApplicationUpload", "VORKToolkitApplicationStart", "VORKToolkitApplicationStop",
    "VORKToolkitDownloadFileFromDevice", "VORKToolkitDeleteFileOnDevice", "VORKToolkitDeleteDirectoryOnDevice",
    "VORKToolkitGetDeviceVoltage", "VORKdeviceInit", "VORKdeviceClear", "VORKdeviceGetValueLong",
    "VORKdeviceGetValue", "VORKdeviceGetText", "VORKdevicePutText", "VORKdevicePutValue",
    "VORKToolkitGetWLANMode"};

constexpr int kItemKind = 2;
constexpr int kItemMedium = 7;
constexpr int kItemName = 9;
constexpr int kItemLanAddress = 22;
constexpr int kItemGarageAddress = 32;
constexpr int kItemStreetAddress = 43;
constexpr int kConnectLocked = 506;
constexpr int kConnectSameName = 930;
constexpr int kConnectSameAddress = 931;
constexpr int kConnectNetwork = 749;
constexpr int kStartNotInstalled = 613;
constexpr int kStartNotInstalled2 = 616;
constexpr int kPresentTcpError = 748;
constexpr int kStartTries = 2;
constexpr int kLocateTries = 4;
constexpr uint32_t kFetchWaitMs = 2000;

std::atomic<bool> g_brekd_switch{false};
// Toolkit threads not yet ended. The toolkit library and its connection are the process's,
// not a locate's: a thread that missed its stop still disconnects and uninitialises it when
// its call returns, so the next one starts only after it has.
std::atomic<int> g_toolkit_threads{0};

VciToolkit* toolkit_of(VciSlaveRecord* s) {
    return s != nullptr ? static_cast<VciToolkit*>(s->toolkit) : nullptr;
}

// Returns a copy the caller must release with delete[], or null when memory runs out. A null text
// becomes an empty string, so a null result can only mean a failed allocation.
char* copy_text(const char* text) {
    if (text == nullptr) text = "";
    size_t n = std::strlen(text) + 1;
    char* out = new (std::nothrow) char[n];
    if (out != nullptr) std::memcpy(out, text, n);
    return out;
}

// A folder of its own in the temporary folder (the container's folder when the system gives
// none) for each use: the files keep the names the toolkit expects, and programs running side
// by side, or a stranger's file of the same name, never see or replace each other's copy.
struct PrivateFile {
    char dir[1024] = {};
    std::string path;
    PrivateFile(const char* container, const std::string& name) {
        std::string parent = std::filesystem::path(container != nullptr ? container : "").parent_path().string();
        if (temp_dir_create(parent.empty() ? "." : parent.c_str(), dir, sizeof dir))
            path = (std::filesystem::path(dir) / name).string();
    }
    ~PrivateFile() { temp_dir_remove(dir); }
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;
    bool ok() const { return !path.empty(); }
};

// Raw, aligned storage for a device object that only the toolkit's functions interpret. It must go
// through device_init before use and device_clear before it is dropped or refilled.
struct Device {
    alignas(8) uint8_t object[kVciDeviceObjectSize];
};

// A failed read also gives 0, so callers cannot tell it from an item whose value is 0.
int item_value(VciToolkit* tk, Device& d, int item) {
    int v = 0;
    if (tk->fn.device_get_value(d.object, item, 0, &v) != 0) return 0;
    return v;
}

// The text is emptied first, so it reads as empty if the call fails without writing. size must be
// at least 1.
void item_text(VciToolkit* tk, Device& d, int item, char* out, int size) {
    out[0] = '\0';
    tk->fn.device_get_text(d.object, item, 0, out, size);
    out[size - 1] = '\0';  // the toolkit's text is not trusted to end
}

// Items 2, 7 and 9: kind, access medium, logical name.
int read_parameters(VciToolkit* tk, Device& d, char* name) {
    // Returns the kind and stores the medium in tk, where any non-zero value of item 7 counts as
    // WLAN. The name buffer must hold 10 bytes, terminator included.
    int kind = item_value(tk, d, kItemKind);
    tk->access_medium = item_value(tk, d, kItemMedium) != 0 ? kVciWlan : kVciEthernet;
    item_text(tk, d, kItemName, name, 10);
    return kind;
}

void toolkit_thread(PlatformThread* self, void* arg);

// Clearing the table along with the handle leaves no pointer into a released library. The thread's
// failure path relies on this when it tests uninitialise for null.
void unload(VciToolkit* tk) {
    if (tk->lib != nullptr) dynlib_release(tk->lib);
    tk->lib = nullptr;
    tk->fn = {};
}

// At the close: the thread is stopped; the record goes with the slave record.
void stop_toolkit(VciSlaveRecord* s) { SIVCIStopToolkit(toolkit_of(s)); }

void delete_toolkit(VciToolkitRecord* record) {
    auto* tk = static_cast<VciToolkit*>(record);
    if (tk->termination != nullptr) event_destroy(tk->termination);
    delete[] tk->application;
    delete[] tk->container;
    delete tk;
}

// Asked to stop (the host gave up on it or closes the connection): the thread goes on with
// nothing of the connect, only with releasing the toolkit.
bool stop_asked(const VciToolkit* tk) { return thread_stop_requested(tk->self); }

}  // namespace

bool VciBrekDSwitchFlag() { return g_brekd_switch.load(); }

int SIVCILoadToolkit(VciToolkit* tk) {
    const VciLocateSettings* st = tk->settings;
    char path[4096];
    // The configured folder first, else beside this library: never the current folder or a
    // search path.
    const bool configured = st != nullptr && st->toolkit_dll_dir != nullptr && st->toolkit_dll_dir[0] != '\0';
    bool found = configured && dynlib_path_in(st->toolkit_dll_dir, kToolkitLibrary, path, sizeof path);
    std::string not_configured = configured && !found ? std::string(dynlib_last_error()) + "; " : std::string();
    if (!found) found = dynlib_path_beside(kToolkitLibrary, reinterpret_cast<const void*>(&SIVCILoadToolkit), path, sizeof path);
    VciTrace("Load toolkit DLL (%s)\n", found ? path : kToolkitLibrary);
    tk->lib = found ? dynlib_load_path(path) : nullptr;
    if (tk->lib == nullptr) {
        // Where it was looked for, or why the file found did not load.
        VciTrace("Cannot load %s: %s%s\n", kToolkitLibrary, not_configured.c_str(), dynlib_last_error());
        return kVciErrToolkitMissing;
    }
    void** slots = reinterpret_cast<void**>(&tk->fn);
    for (int i = 0; i < kVciToolkitFnCount; ++i) {
        slots[i] = dynlib_symbol(tk->lib, kToolkitNames[i]);
        if (slots[i] == nullptr) {
            unload(tk);
            return kVciErrToolkitFunction;
        }
    }
    return 0;
}

int SIVCIToolkitConnect(VciSlaveRecord* s) {
    VciToolkit* tk = toolkit_of(s);
    vci::SetVendorErrorCode(0);
    if (int rc = SIVCILoadToolkit(tk)) return rc;
    VciTrace("** VORKToolkitInitialiseToolkit()\n");
    if (int e = tk->fn.initialise()) {
        vci::SetVendorErrorCode(e);
        return kVciErrToolkitConnect;
    }
    if (stop_asked(tk)) return kVciErrToolkitTimeout;
    int in_use = 0;
    tk->fn.is_channel_connected(tk->channel, &in_use);
    VciTrace("** VORKToolkitIsChannelConnected(), %d\n", in_use);
    if (in_use != 0) return kVciErrInUse;

    Device d{};
    char name[10];
    tk->fn.device_init(d.object);
    VciTrace("** VORKToolkitGetSelectedDevice(%d)\n", tk->channel);
    int selected = tk->fn.get_selected_device(tk->channel, d.object);
    if (stop_asked(tk)) {
        tk->fn.device_clear(d.object);
        return kVciErrToolkitTimeout;
    }
    if (int e = selected) {
        VciTrace("VORKToolkitGetSelectedDevice() returns error %ld, using defaults.\n", static_cast<long>(e));
        if (item_value(tk, d, kItemKind) == 0 && g_brekd_switch.load()) {
            tk->fn.device_clear(d.object);
            VciTrace("  Toolkit reports Brek D is disconnected. Abort\n");
            return kVciErrNoBrekD;
        }
    } else {
        VciTrace("Toolkit parameters:\n");
        int kind = read_parameters(tk, d, name);
        if (kind == 0 && g_brekd_switch.load()) {
            tk->fn.connect(tk->channel, tk->application);
            tk->connected = 1;
            VciTrace("  Toolkit reports Brek D is connected. Switching to Brek D\n");
            tk->fn.device_clear(d.object);
            return kVciErrBrekDSelected;
        }
        if (name[0] == '\0') {
            VciTrace("  logicalName=NULL\n");
            tk->fn.device_clear(d.object);
            return kVciErrNoName;
        }
        VciTrace("  logicalName=%.50s\n", name);
        VciTrace("  access media=%s\n", tk->access_medium == kVciWlan ? "WLAN" : "Ethernet");
    }

    vci::SetVendorErrorCode(0);
    VciTrace("** VORKToolkitConnect(%s, %d)\n", tk->application, tk->channel);
    int code = tk->fn.connect(tk->channel, tk->application);
    if (code == 0) tk->connected = 1;  // a stop from here on disconnects it
    if (stop_asked(tk)) {
        tk->fn.device_clear(d.object);
        return kVciErrToolkitTimeout;
    }
    if (code != 0) {
        VciTrace("Error: VORKToolkitConnect error %d\n", code);
        if (code == kConnectNetwork) {
            vci::SetVendorErrorCode(code);
            NetworkErrorLog(s, kVciErrToolkitConnect, "TOOLKIT_CONNECT_HINT", nullptr);
        }
    } else {
        tk->fn.device_clear(d.object);
        code = tk->fn.get_connected_device(tk->channel, d.object);
    }
    if (code != 0) {
        tk->fn.device_clear(d.object);
        vci::SetVendorErrorCode(code);
        return code == kConnectLocked ? kVciErrLocked
               : code == kConnectSameName ? kVciErrSameName
               : code == kConnectSameAddress ? kVciErrSameAddress
                                             : kVciErrToolkitConnect;
    }

    read_parameters(tk, d, name);
    char address[16];
    if (tk->access_medium == kVciWlan) {
        int mode = 0;
        tk->fn.get_wlan_mode(tk->channel, &mode);
        if (mode == 1) {
            VciTrace("  mode=street\n");
            item_text(tk, d, kItemStreetAddress, address, sizeof address);
        } else if (mode == 2) {
            VciTrace("  mode=garage\n");
            item_text(tk, d, kItemGarageAddress, address, sizeof address);
        } else {
            VciTrace("  unexpected WLAN mode %d!\n", mode);
            tk->fn.device_clear(d.object);
            return kVciErrWlanMode;
        }
    } else {
        item_text(tk, d, kItemLanAddress, address, sizeof address);
    }
    tk->fn.device_clear(d.object);

    unsigned a = 0, b = 0, c = 0, e = 0;
    char tail = 0;
    if (address[0] == '\0' || std::sscanf(address, "%u.%u.%u.%u%c", &a, &b, &c, &e, &tail) != 4 || a > 255 ||
        b > 255 || c > 255 || e > 255) {
        VciTrace("  bad %s IP address %s!\n", tk->access_medium == kVciWlan ? "WLAN" : "LAN",
                 address[0] != '\0' ? address : "NULL");
        return kVciErrAddress;
    }
    VciTrace("  IP address=%s\n", address);
    uint32_t server = a << 24 | b << 16 | c << 8 | e;
    if (server == 0) return kVciErrZeroAddress;
    // The host takes it over with the result.
    tk->server_address = server;
    tk->locate.server_address = server;

    if (SIVCICheckServerVersion(s) != 0) {
        if (stop_asked(tk)) return kVciErrToolkitTimeout;
        if (int rc = SIVCIUploadApplication(s)) return rc;
    }
    int start = 0;
    for (int i = 0; i < kStartTries; ++i) {
        if (stop_asked(tk)) return kVciErrToolkitTimeout;
        VciTrace("** VORKToolkitApplicationStart()\n");
        start = tk->fn.application_start(tk->channel, tk->application, 0);
        if (start == 0) {
            tk->application_started = 1;
            return 0;
        }
        if (start == kStartNotInstalled || start == kStartNotInstalled2) {
            VciTrace(".. cannot start application, load it\n");
            if (int rc = SIVCIUploadApplication(s)) return rc;
        }
    }
    VciTrace("Error: VORKToolkitApplicationStart error %d\n", start);
    return kVciErrAppStart;
}

int SIVCICheckServerVersion(VciSlaveRecord* s) {
    VciToolkit* tk = toolkit_of(s);
    PrivateFile local(tk->container, "version.cld");
    char remote[300];
    std::snprintf(remote, sizeof remote, "%s/version.cld", tk->application);
    VciTrace("** VORKToolkitDownloadFileFromDevice(%s->%s)\n", remote, local.path.c_str());
    int needed = 1;
    if (local.ok() && tk->fn.download_file(tk->channel, remote, local.path.c_str()) == 0) {
        if (FILE* f = std::fopen(local.path.c_str(), "rb")) {
            uint8_t head[kImageFullHeaderSize];
            if (std::fread(head, 1, sizeof head, f) == sizeof head) {
                uint16_t v = static_cast<uint16_t>(head[kImageHeaderSize + kExtVersion] |
                                                   head[kImageHeaderSize + kExtVersion + 1] << 8);
                uint32_t device = static_cast<uint32_t>(v) * 100u;
                uint32_t file = s->file_versions[0];
                VciTrace("Check server versions Ventrosil=%d, file=%d\n", static_cast<int>(device), static_cast<int>(file));
                if (file > 199) needed = device != file ? 1 : 0;
            }
            std::fclose(f);
        }
    }
    return needed;
}

int SIVCIUploadApplication(VciSlaveRecord* s) {
    VciToolkit* tk = toolkit_of(s);
    PrivateFile zip(tk->container, std::string(tk->application) + ".zip");
    if (!zip.ok()) return kVciErrTempFile;
    if (int rc = GpdExtract(tk->container, kFwVciDiagServer, zip.path.c_str())) return rc;
    VciTrace("** VORKToolkitApplicationUpload() %s\n", zip.path.c_str());
    int rc = 0;
    if (int e = tk->fn.application_upload(tk->channel, zip.path.c_str(), tk->application)) {
        VciTrace("Error: VORKToolkitApplicationUpload error %d\n", e);
        rc = kVciErrAppUpload;
    }
    return rc;
}

namespace {

void release_toolkit(VciToolkit* tk) {
    VciTrace("** VORKToolkitUnInitialiseToolkit()\n");
    if (tk->fn.uninitialise != nullptr) tk->fn.uninitialise();
    unload(tk);
}

void toolkit_thread(PlatformThread* self, void* arg) {
    auto* tk = static_cast<VciToolkit*>(arg);
    VciSlaveRecord* s = tk->slave;
    tk->self = self;
    VciTrace("Toolkit thread running\n");
    int rc = SIVCIToolkitConnect(s);
    if (!stop_asked(tk) && rc != 0 && rc != kVciErrBrekDSelected) {
        VciTrace("Toolkit thread terminated - DLL load error\n");
        release_toolkit(tk);
        tk->connect_result.store(static_cast<int16_t>(rc));
        tk->result_stored.store(true);
    } else {
        if (!stop_asked(tk)) {
            tk->running.store(1);
            tk->present.store(1);
            tk->connect_result.store(static_cast<int16_t>(rc));
            tk->result_stored.store(true);
        }
        while (!stop_asked(tk) && !event_wait(tk->termination, kVciToolkitPollMs)) {
            if (tk->polling.load() == 0) continue;
            int present = 0;
            int e = tk->fn.is_device_present(tk->channel, &present);
            if (stop_asked(tk)) break;
            tk->present.store(e == 0 && present != 0 ? 1 : 0);
            if (e == kPresentTcpError) {
                NetworkErrorLog(s, kVciErrPresence, "TOOLKIT_PRESENT_HINT", nullptr);
                SetGlobalError(kVciErrPresence);
            }
            if (tk->present.load() == 0) tk->polling.store(0);
        }
        if (tk->application_started != 0) {
            int r = tk->fn.application_stop(tk->channel);
            VciTrace("** VORKToolkitStopApplication()=%d\n", r);
            tk->application_started = 0;
        }
        if (tk->connected != 0) {
            int r = tk->fn.disconnect(tk->channel);
            VciTrace("** VORKToolkitDisconnectTesterFromVCI()=%d\n", r);
            tk->connected = 0;
        }
        release_toolkit(tk);
        tk->running.store(0);
        VciTrace("Toolkit thread terminated\n");
    }
    // The thread's last use of the toolkit and the records: its share goes after it.
    g_toolkit_threads.fetch_sub(1);
    tk->alive.store(0);
    VciRelease(s);
}

}  // namespace

int SIVCIStartToolkit(VciLocateSettings* settings, VciSlaveRecord* s, const char* container, const char* application) {
    uint32_t timeout = settings->toolkit_connect_timeout_ms != 0 ? settings->toolkit_connect_timeout_ms
                                                                 : kVciToolkitDefaultTimeout;
    VciTrace("ToolkitThread-timeout=%ld\n", static_cast<long>(settings->toolkit_connect_timeout_ms));
    // Each locate decides for itself: a switch allowed once must not hold for later boots.
    g_brekd_switch.store(settings->brekd_switch_allowed != 0);
    if (settings->toolkit_channel == 0) return kVciErrChannel;
    // The thread of an earlier locate that missed its stop ends first: its disconnect and
    // uninitialise would cut the connection made here.
    uint32_t start = clock_ms();
    IdleWait w{};
    while (g_toolkit_threads.load() != 0) {
        if (clock_ms() - start >= timeout) {
            VciTrace("Toolkit thread of an earlier locate still running\n");
            return kVciErrToolkitTimeout;
        }
        wait_idle(&w);
    }
    VciToolkit* tk = new (std::nothrow) VciToolkit();
    if (tk == nullptr) return kVciErrNoMemory;
    tk->slave = s;
    tk->locate = *settings;
    tk->settings = &tk->locate;
    tk->application = copy_text(application);
    tk->container = copy_text(container);
    tk->firmware_path = tk->container;
    tk->channel = settings->toolkit_channel;
    tk->termination = event_create();
    s->toolkit = tk;
    s->free_toolkit = delete_toolkit;
    g_vci_hooks.close_toolkit = stop_toolkit;
    if (tk->application == nullptr || tk->container == nullptr || tk->termination == nullptr) return kVciErrNoMemory;
    tk->polling.store(1);
    tk->alive.store(1);
    VciRetain(s);
    g_toolkit_threads.fetch_add(1);
    tk->thread = thread_start(toolkit_thread, tk);
    if (tk->thread == nullptr) {
        g_toolkit_threads.fetch_sub(1);
        tk->alive.store(0);
        VciRelease(s);
        return kVciErrNoMemory;
    }
    VciTrace("Toolkit timeout-real=%ld\n", static_cast<long>(timeout));
    while (!tk->result_stored.load()) {
        if (clock_ms() - start >= timeout) return kVciErrToolkitTimeout;
        wait_idle(&w);
    }
    int r = tk->connect_result.load();
    if (r == 0) settings->server_address = tk->server_address;
    if (r != 0 && r != kVciErrBrekDSelected) SIVCIStopToolkit(tk);
    return r;
}

void SIVCIStopToolkit(VciToolkit* tk) {
    if (tk == nullptr || tk->thread == nullptr) return;
    thread_request_stop(tk->thread);
    if (tk->termination != nullptr) event_set(tk->termination);
    // A thread held in a toolkit call is left to end by itself: it holds its own share of the
    // records and touches nothing of the connection when it comes back.
    bool ended = VciAwaitEnd(tk->alive, kVciToolkitStopMs);
    if (!ended) {
        VciTrace("%s- Force toolkit thread termination\n", TimestampText());
        tk->running.store(0);
    }
    thread_join(tk->thread, ended ? kVciCollectMs : 0);
    tk->thread = nullptr;
}

// Returns 0 when the device data was read, otherwise the code of the step that failed. It does not
// close the record on failure, so *out may still hold one.
int SIVCILocate(VciSlaveRecord** out, VciLocateSettings* st, const char* container, uint16_t flags,
                const char* application, const char* const* name_table, int kind) {
    VciTrace("%s-Locate Ventrosil\n", TimestampText());
    VciTrace("-----------------------------\n");
    if (st->control_port == 0) st->control_port = kVciDefaultControlPort;
    if (st->toolkit_channel == 0) st->toolkit_channel = 1;
    VciTrace("Configuration:\n");
    VciTrace("  PredeleteFlash=%d %d\n", st->predelete_flash, flags);
    VciTrace("  PacketDelay=%d\n", st->packet_delay);
    VciTrace("  Protocol=%d\n", st->protocol);
    VciTrace("  IPReceiveTimeout=%d\n", static_cast<int>(st->receive_timeout_ms));
    VciTrace("  IPResyncAttempts=%d\n", st->resync_attempts);
    VciTrace("  LocateAttempts=%d\n", st->locate_attempts);
    VciTrace("  ToolkitConnectTimeout=%d\n", static_cast<int>(st->toolkit_connect_timeout_ms));
    VciTrace("  FlashIntegrityCheck=%d\n", st->flash_integrity_check);
    VciTrace("  ReportFlashIntegrityFailure=%d\n", st->report_flash_integrity_failure);
    VciTrace("  ReportErrorOnLowVBatt=%d\n", st->report_error_on_low_vbatt);
    VciTrace("  DeferCEResponse=%d\n", st->defer_ce_response);
    VciTrace("  AbortOnTCPError=%d\n", st->abort_on_tcp_error);
    VciTrace("  VoltageOnTCPError=%d\n", st->voltage_on_tcp_error);
    VciTrace("  CPULoadReduction=%d\n", st->cpu_load_reduction);
    if (st->toolkit_dll_dir != nullptr) VciTrace("  ToolkitDLLPath=%s\n", st->toolkit_dll_dir);
    if (st->network_log_dir != nullptr) VciTrace("  NetworkLogDir=%s\n", st->network_log_dir);

    if (int rc = SIVCICreateSlave(out, kind, container, name_table)) return rc;
    VciSlaveRecord* s = *out;
    VciSetAbortOnTCPError(st->abort_on_tcp_error);
    VciInstallHooks();
    int rc = SIVCIStartToolkit(st, s, container, application);
    if (rc == 0) {
        VciTrace("%s-Attempt connection via IP..\n", TimestampText());
        rc = SIVCILogon(st, s);
        // A negative logon result is an error. Zero or more is passed to the firmware check as the
        // logon state.
        if (rc < 0) {
            VciTrace(".. IP error %d (%s)\n", rc, vci::SlaveErrorText(rc));
        } else {
            VciTrace(".. IP port open. Interrogate..\n");
            int logon = rc;
            // Only a failed device-data read leads to another round, giving a first try and up to
            // three restarts. A non-zero firmware check ends the loop at once.
            for (int attempt = 1; attempt <= kLocateTries; ++attempt) {
                if (attempt > 1) {
                    VciTrace("\n");
                    VciTrace("Slave boot error %d/%d, attempt %d to reboot\n", rc, s->permanent_error.load(), attempt - 1);
                    clock_sleep_ms(100);
                    uint32_t t0 = clock_ms();
                    IdleWait w{};
                    // Gives a debug fetch in progress up to 2 seconds to finish before the threads
                    // are stopped under it.
                    while (s->toolkit != nullptr && s->toolkit->fetch_debug_state.load() == 1 &&
                           clock_ms() - t0 < kFetchWaitMs)
                        wait_idle(&w);
                    SIVCIStopThreads(s);
                    // The error word must be cleared between stop and start. Left set, it would
                    // make every wait on the rings fail at once and the restart would be
                    // pointless.
                    s->permanent_error.store(0);
                    if (int e = SIVCIStartThreads(s)) {
                        rc = e;
                        break;
                    }
                    logon = 1;
                }
                rc = SIVCICheckFirmware(s, container, logon, &flags);
                if (rc != 0) {
                    if (rc < 0) VciTrace("UpdateFail %s\n", vci::SlaveErrorText(rc));
                    break;
                }
                VciTrace("Communicate via TCP/IP\n");
                VciTrace("Get EEPROM data..\n");
                VciDeviceData& dd = VciBoot()->device;
                rc = SIVCIDeviceService(s, 10, 0, 0, &dd);
                if (rc == 0) {
                    VciTrace("  UserName=%.16s\n", dd.user_name);
                    VciTrace("  UserAuthentification=%i\n", dd.user_authentication);
                    VciTrace("  UserClassification=%i\n", dd.user_classification);
                    VciTrace("  SerialNumber=%.6x\n", dd.serial_number);
                    VciTrace("  AuthorizationLevel=%i\n", dd.authorisation_level);
                    VciTrace("  BrekName=%c\n", dd.hardware_part);
                    VciTrace("  HardwareID=%.6i\n", static_cast<int>(dd.hardware_id));
                    VciTrace("  HardwareDate=%.6i\n", static_cast<int>(dd.hardware_date));
                }
                VciTrace("%s-Locate done, status=%d\n", TimestampText(), rc);
                if (rc == 0) break;
            }
        }
    }
    FlyerHide();
    return rc;
}

// Runs the locate at most twice and returns the last attempt's result. The first error is kept
// only for the trace.
int SIVCIRelocate(VciSlaveRecord** slave, VciLocateSettings* settings, const char* container, int kind,
                  const char* application) {
    int first = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            VciTrace("\n");
            VciTrace("Locate error %d, attempt %d to relocate\n", first, 1);
            // The failed record is closed first, because SIVCILocate creates a new one in the same
            // pointer and the old one would be lost with its threads running.
            SIVCIClose(slave);
        }
        // What the failed attempt left in the process-wide error would fail the next one at once.
        SetGlobalError(0);
        int rc = SIVCILocate(slave, settings, container, settings->predelete_flash, application, kVciNameTable, kind);
        // Codes from kVciErrPresence up to kVciErrChannel, both included, are returned without a
        // second attempt.
        if (rc == 0 || (rc <= kVciErrChannel && rc >= kVciErrPresence)) return rc;
        if (attempt == 1) return rc;
        first = rc;
    }
    return first;
}
