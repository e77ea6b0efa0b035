// The network fall-back of the locate: when no card opens, the driver logs on to a network
// multiplexer with the Ventrosil driver's network code (control protocol, transfer and
// response threads, device services), brings its operating firmware up to date and boots it.
// Slave data then go through the transfer threads as they do for the Ventrosil driver.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "drivers/corvex/corvex_state.h"
#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_device.h"
#include "drivers/ventrosil/vci_firmware.h"
#include "drivers/ventrosil/vci_ioctl.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/prompt.h"
#include "platform/socket.h"
#include "platform/temp_dir.h"
#include "shared/slave_error_text.h"

namespace {

// The multiplexer's address is a setting; the built-in default never leaves this machine.
constexpr char kAddressSetting[] = "QORN_CORVEX_ADDRESS";
constexpr uint32_t kDefaultAddress = 0x7F000001;  // 127.0.0.1
constexpr uint16_t kControlPort = 4000;
constexpr uint32_t kLogonReceiveTimeout = 2000;
constexpr uint32_t kResponseTimeout = 20000;
constexpr uint32_t kUploadPauseMs = 1000;
constexpr uint32_t kBootReplyMs = 5000;
constexpr int kLogonRounds = 2;
constexpr int kNoConnection = -771;
constexpr int kNoDebugConnection = -773;
constexpr int kBootRefused = -16;
// The server program the first logon round puts on the multiplexer.
constexpr char kServerFile[] = "newserver.exe";
// A stream waits this long for each reply.
constexpr uint32_t kStreamResponseTimeout = 60000;
constexpr char kBootEntry[] = "CORVEX_QORN_CODE";
constexpr uint16_t kNetworkChannels = 50;

// Container entries of the file version list; slots 2 and 3 go to the multiplexer's flash.
const char* const kNames[kVciNameTableSize] = {kBootEntry, "VCI_CE_MONITOR_CODE", "CORVEX_CS_OPERATING_CODE",
                                               "CORVEX_TL_OPERATING_CODE"};
const char* const kFlashNames[kVciNameTableSize] = {nullptr, nullptr, kVciFlashOperating, kVciFlashTl};

struct Network {
    VciLocateSettings settings;  // built for the next locate
    VciSlaveRecord* slave;
    char firmware_path[kCorvexMaxPath];
};
Network g_net;

// What the shared network code reads of the locate (settings, container), one for each
// connection record and freed with it: a thread that missed its stop reads its own while the
// next locate fills another.
struct NetworkLocate : VciToolkitRecord {
    VciLocateSettings locate;
    char container[kCorvexMaxPath];
};

void free_locate(VciToolkitRecord* record) { delete static_cast<NetworkLocate*>(record); }

uint32_t configured_address() {
    const char* text = std::getenv(kAddressSetting);
    if (text == nullptr || text[0] == '\0') return kDefaultAddress;
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
        CorvexTraceOut("Bad %s=%s, using the default address\n", kAddressSetting, text);
        return kDefaultAddress;
    }
    return a << 24 | b << 16 | c << 8 | d;
}

void fill_settings(VciLocateSettings* st) {
    *st = VciLocateSettings{};
    st->server_address = configured_address();
    st->control_port = kControlPort;
    st->toolkit_channel = 1;
    st->no_network_log = 1;
}

void trace_configuration(const VciLocateSettings& st) {
    CorvexTraceOut("\n");
    CorvexTraceOut("Locate VentrosilVORK\n");
    CorvexTraceOut("#-----------#\n");
    CorvexTraceOut("Time=%d:\n", static_cast<int>(CorvexMs()));
    CorvexTraceOut("Configuration:\n");
    CorvexTraceOut("  PredeleteFlash=%d %d\n", st.predelete_flash, 0);
    CorvexTraceOut("  PacketDelay=%d\n", st.packet_delay);
    CorvexTraceOut("  Protocol=%d\n", st.protocol);
    CorvexTraceOut("  IPReceiveTimeout=%d\n", static_cast<int>(st.receive_timeout_ms));
    CorvexTraceOut("  IPResyncAttempts=%d\n", st.resync_attempts);
    CorvexTraceOut("  LocateAttempts=%d\n", st.locate_attempts);
    CorvexTraceOut("  ToolkitConnectTimeout=%d\n", static_cast<int>(st.toolkit_connect_timeout_ms));
    CorvexTraceOut("  FlashIntegrityCheck=%d\n", st.flash_integrity_check);
    CorvexTraceOut("  ReportFlashIntegrityFailure=%d\n", st.report_flash_integrity_failure);
    CorvexTraceOut("  ReportErrorOnLowVBatt=%d\n", st.report_error_on_low_vbatt);
    CorvexTraceOut("  DeferCEResponse=%d\n", st.defer_ce_response);
}

// TERMINATE goes out unless a permanent error below -315 is set: such an error leaves the
// connection broken or powered down, and a TERMINATE would only wait out another reply.
bool logoff_allowed(int16_t word) { return word >= kVciErrPowerDown; }

// The operator sees a broken connection: a box with OK and Cancel (the button is not used).
void CorvexPrompt(const char* text) {
    CorvexTraceOut("Prompt: %s\n", text);
    prompt_ok_cancel("VORK-Prompt", text, kPromptWarning);
}

int command(VciSlaveRecord* s, uint8_t code, const uint8_t* tx, int n, uint8_t* reply, int* length) {
    *length = kVciShortReply;
    return SIVCICommand(s, code, tx, n, reply, length, false, nullptr);
}

// The server program lies beside the driver, never in the current folder.
bool server_file(char* out, size_t cap) {
    char dir[kCorvexMaxPath * 4];
    if (!dynlib_module_dir(reinterpret_cast<const void*>(&CorvexLocateTcp), dir, sizeof dir)) return false;
    int n = std::snprintf(out, cap, "%s/%s", dir, kServerFile);
    return n > 0 && static_cast<size_t>(n) < cap;
}

// The first round uploads the server program whatever runs; the second keeps the one it finds
// (an upload there would leave no connection to log on with). Returns 1 when an upload went
// through (the connection is closed then), 0 to go on with the running server.
int server_round(VciSlaveRecord* s, int round) {
    if (round == kLogonRounds - 1) return 0;
    char path[kCorvexMaxPath * 4];
    if (!server_file(path, sizeof path)) {
        CorvexTraceOut(".. no %s beside the driver\n", kServerFile);
        return 0;
    }
    int rc = SIVCITransferStream(path, nullptr, s, kServerFile, VCISVRCMD_SERVER_UPLOAD);
    if (rc != 0) {
        CorvexTraceOut(".. server upload error %d (%s)\n", rc, SlaveErrorText(static_cast<int16_t>(rc)));
        return 0;
    }
    SIVCILogoff(s);
    SIVCICloseControlPort(s, true);
    clock_sleep_ms(kUploadPauseMs);
    return 1;
}

// Connects with the receive time-out; then, without resync attempts, a reply is waited for
// as long as the response time-out: only a peer that stays silent that long has failed.
int connect_port(VciSlaveRecord* s, uint32_t rx, uint32_t reply_wait) {
    VciSocket()->receive_timeout_ms = rx;
    int rc = IPConnect(s, true);
    VciSocket()->receive_timeout_ms = reply_wait;
    return rc;
}

int ip_logon(const VciLocateSettings& st, VciSlaveRecord* s) {
    uint32_t rx = st.receive_timeout_ms != 0 ? st.receive_timeout_ms : kLogonReceiveTimeout;
    SIVCICloseControlPort(s, false);
    VciSocketLogonReset(rx);
    s->connection->socket = VciSocket();
    s->connection->control_port = st.control_port;
    CorvexTraceOut("Using TCP/IP on port %d\n", st.control_port);
    uint32_t product = rx * st.resync_attempts;
    uint32_t response = product > kResponseTimeout ? product + 5000 : kResponseTimeout;
    VciSetControlReplyTimeout(response);
    uint32_t reply_wait = st.resync_attempts != 0 ? rx : response;
    uint8_t reply[kVciShortReply];
    int length = 0;
    for (int round = 0; round < kLogonRounds; ++round) {
        if (int rc = connect_port(s, rx, reply_wait)) return rc;
        if (int rc = command(s, VCISVRCMD_VERSION, nullptr, 0, reply, &length)) return rc;
        if (server_round(s, round) == 0) break;
    }
    CorvexTraceOut("Report low VBatt=%d\n", st.report_error_on_low_vbatt);
    VciLogonParams params{st.resync_attempts, rx, static_cast<uint8_t>(st.report_error_on_low_vbatt)};
    if (int rc = command(s, VCISVRCMD_LOGON_PARAMS, reinterpret_cast<const uint8_t*>(&params), sizeof params, reply,
                         &length))
        return rc;
    // Its result (whether the multiplexer wants its monitor) does not matter here: this
    // driver loads no monitor.
    uint8_t service = 3;
    return command(s, VCISVRCMD_DEVICE_SERVICE, &service, 1, reply, &length);
}

int logon(const VciLocateSettings& st, VciSlaveRecord* s) {
    // Started once per process; a start that failed is tried again by the next logon.
    if (socket_layer_start() != 0) return kVciErrSocketLayer;
    s->connection->server_address = st.server_address;
    uint32_t a = st.server_address;
    CorvexTraceOut("Logon to VCI, adr=%d.%d.%d.%d\n", static_cast<int>(a >> 24), static_cast<int>((a >> 16) & 0xFF),
                   static_cast<int>((a >> 8) & 0xFF), static_cast<int>(a & 0xFF));
    int rc = ip_logon(st, s);
    if (rc != 0) {
        CorvexTraceOut(".. error\n");
        return rc;
    }
    CorvexTraceOut("Logged on\n");
    s->packet_delay = st.packet_delay;
    return SIVCIStartThreads(s);
}

int locate(const char* firmware_path) {
    trace_configuration(g_net.settings);
    auto* net = new (std::nothrow) NetworkLocate();
    if (net == nullptr) return kVciErrNoMemory;
    net->access_medium = kVciEthernet;
    net->locate = g_net.settings;
    net->settings = &net->locate;
    std::snprintf(net->container, sizeof net->container, "%s", firmware_path);
    net->firmware_path = net->container;
    VciSlaveRecord* s = nullptr;
    if (int rc = SIVCICreateSlave(&s, 4, firmware_path, nullptr)) {
        delete net;
        return rc;
    }
    s->toolkit = net;
    s->free_toolkit = free_locate;
    GpdVersions(firmware_path, kNames, kVciNameTableSize, s->file_versions);
    CorvexTraceOut("File version list:\n");
    CorvexTraceOut("#---------------#\n");
    for (int i = 0; i < kVciNameTableSize; ++i)
        CorvexTraceOut("%s: %d\n", kNames[i], static_cast<int>(s->file_versions[i]));
    s->name_table = kNames;
    g_net.slave = s;
    CorvexTraceOut("Attempt connection via IP..\n");
    int rc = logon(net->locate, s);
    if (rc != 0) {
        CorvexTraceOut(".. IP error %d (%s)\n", rc, SlaveErrorText(static_cast<int16_t>(rc)));
        CorvexTraceOut("\n\n### LOCATE ERROR %d %s\n", rc, SlaveErrorText(static_cast<int16_t>(rc)));
        return rc;
    }
    CorvexTraceOut(".. IP port open. Interrogate..\n");
    return 0;
}

// The entry goes to a file in a folder of its own in the temporary folder: programs side by
// side never see or replace each other's copy. The multiplexer gets it under its flash name.
int flash_file(VciSlaveRecord* s, int slot) {
    char dir[kCorvexMaxPath * 4];
    if (!temp_dir_create(nullptr, dir, sizeof dir)) return kVciErrTempFile;
    std::string path = (std::filesystem::path(dir) / kNames[slot]).string();
    int rc = GpdExtract(g_net.firmware_path, kNames[slot], path.c_str());
    if (rc == 0) rc = SIVCITransferStream(path.c_str(), nullptr, s, kFlashNames[slot], VCISVRCMD_FLASH_FILE);
    temp_dir_remove(dir);
    return rc;
}

int check_firmware(VciSlaveRecord* s) {
    VciActivateTransfer(s);
    if (int rc = VciFlashReadDirectory(s)) return rc;
    s->flash_versions[2] = VciFlashVersion(s, kVciFlashOperating);
    s->flash_versions[3] = VciFlashVersion(s, kVciFlashTl);
    CorvexTraceOut("VCI OstrelEngine firmware version list:\n");
    for (int slot = 2; slot < kVciNameTableSize; ++slot)
        CorvexTraceOut("%s: %d\n", kFlashNames[slot], static_cast<int>(s->flash_versions[slot]));
    for (int slot = 2; slot < kVciNameTableSize; ++slot) {
        if (s->flash_versions[slot] == s->file_versions[slot]) continue;
        // A container without the entry has nothing to bring up to date.
        if (s->file_versions[slot] == 0) {
            CorvexTraceOut(".. %s not available for download\n", kNames[slot]);
            continue;
        }
        if (int rc = flash_file(s, slot)) return rc;
    }
    return 0;
}

// A positive result (the status word a firmware stream ends with) reaches the host as a
// refused command.
int engine_refusal(int rc) {
    if (rc <= 0) return rc;
    CorvexTraceOut("Multiplexer engine status %d\n", rc);
    return kVciErrResponse;
}

CorvexCard* network_record() {
    auto* card = new (std::nothrow) CorvexCard{};
    if (card == nullptr) return nullptr;
    card->kind = kKindNetwork;
    card->channels = kNetworkChannels;
    return card;
}

void drop_connection() {
    if (g_net.slave == nullptr) return;
    g_net.slave->exports_active.store(0);
    SIVCIClose(&g_net.slave);
}

}  // namespace

int CorvexLocateTcp(const char* firmware_path) {
    drop_connection();
    std::snprintf(g_net.firmware_path, sizeof g_net.firmware_path, "%s", firmware_path != nullptr ? firmware_path : "");
    fill_settings(&g_net.settings);
    VciSetAbortOnTCPError(0);
    VciConnectRules rules;
    rules.attempts = 2;
    rules.control_error = kNoConnection;
    rules.debug_error = kNoDebugConnection;
    rules.logoff_allowed = logoff_allowed;
    if (g_net.settings.resync_attempts == 0) rules.stream_receive_timeout_ms = kStreamResponseTimeout;
    rules.receive_error = CorvexPrompt;
    VciSetConnectRules(rules);
    int rc = locate(g_net.firmware_path);
    if (rc == 0) rc = check_firmware(g_net.slave);
    rc = engine_refusal(rc);
    CorvexCard* card = rc == 0 ? network_record() : nullptr;
    if (rc == 0 && card == nullptr) rc = -2;
    // Nothing of a failed locate stays: no thread, no socket.
    if (rc != 0) {
        drop_connection();
        return rc;
    }
    g_corvex.card = card;
    return 0;
}

VciSlaveRecord* CorvexNetworkSlave() { return g_net.slave; }

int CorvexNetworkBoot(CorvexCard*) {
    VciSlaveRecord* s = g_net.slave;
    if (s == nullptr) return kNoConnection;
    CorvexTraceOut("Boot %s, configuration=%x %d\n", kBootEntry, 0, 0);
    // The reply comes through the response thread; nothing a given-up reply left answers it.
    s->exports_active.store(0);
    VciFlushControlResponse(s);
    const uint8_t frame[5] = {SIFS_BOOT_FIRMWARE, 0, 0, 0, 0};
    VciPiece piece{frame, sizeof frame};
    int rc = SIFSWriteCommand(s, &piece, 1);
    uint8_t reply[2] = {};
    if (rc == 0) rc = SIFSReadControlResponse(s, kBootReplyMs, reply, sizeof reply);
    if (rc != 0) {
        CorvexTraceOut(".. firmware error %d\n", rc);
        return rc;
    }
    // The control ring keeps no frame boundaries: a reply to something else is not ours.
    if (reply[0] != SIFS_BOOT_FIRMWARE) {
        VciFlushControlResponse(s);
        return kVciErrResponse;
    }
    if (reply[1] != 0) return kBootRefused;
    CorvexTraceOut(".. done, status=%d\n", 0);
    return 0;
}

int CorvexNetworkCableType(CorvexCard*) {
    if (g_net.slave == nullptr) return kNoConnection;
    uint16_t type = 0;
    // The mux ioctls map connector pins by the cable.
    VciChoosePinMap(0, false);
    int rc = SIVCIDeviceService(g_net.slave, 9, 0, 0, &type);
    if (rc == 0) {
        g_corvex.cable_type = type;
        VciBoot()->cable_type = type;
        VciChoosePinMap(type, true);
        CorvexTraceOut("Cable type=%x\n", type);
    }
    return rc;
}

int CorvexNetworkIoctl(int code, intptr_t a0, intptr_t a1) {
    // A failing operation closes the connection, as it does for the Ventrosil driver.
    int last_error = 0;
    VciIoctlTarget target{g_net.slave, g_net.firmware_path, &last_error, CorvexClose, CorvexClose};
    if (code != SI_IOCTL_21 && code != SI_IOCTL_22) return VciIoctlOn(&target, code, a0, a1);
    // The line and battery voltages are 16-bit readings here; the caller's word is a u32,
    // filled as the card fills it: zero-extended; a failed line reading leaves it alone, the
    // battery word is cleared first.
    uint32_t v = 0;
    if (code == SI_IOCTL_22 && a0 != 0) std::memcpy(reinterpret_cast<void*>(a0), &v, sizeof v);
    uint16_t mv = 0;
    int rc = VciIoctlOn(&target, code, reinterpret_cast<intptr_t>(&mv), a1);
    v = mv;
    if (rc == 0 && a0 != 0) std::memcpy(reinterpret_cast<void*>(a0), &v, sizeof v);
    return rc;
}

int CorvexNetworkWrite(const void* data, int len) {
    VciSlaveRecord* s = g_net.slave;
    if (s == nullptr) return kNoConnection;
    VciActivateExports(s);
    return VciSlaveWrite(s, static_cast<const uint8_t*>(data), len);
}

int CorvexNetworkRead(void* data, int len) {
    VciSlaveRecord* s = g_net.slave;
    if (s == nullptr) return kNoConnection;
    VciActivateExports(s);
    return VciSlaveRead(s, static_cast<uint8_t*>(data), len);
}

void CorvexNetworkClose(CorvexCard* card) {
    drop_connection();
    delete card;
}

void CorvexNetworkUnload() {
    VciStopAllThreads();
    VciCloseDebugPort();
    VciNetworkLogRelease();
    VciTraceRelease();
}
