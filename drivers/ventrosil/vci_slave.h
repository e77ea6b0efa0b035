// The records of one Ventrosil connection, as far as the control protocol and the logs use
// them. Fields read by other threads without the control port lock are atomic.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/socket.h"
#include "platform/thread.h"

// What the boot hands the locate, built from the slave descriptor and qornvci.ini.
struct VciLocateSettings {
    uint32_t server_address;  // first octet in the top byte
    uint16_t control_port;
    uint16_t predelete_flash;
    uint16_t packet_delay;
    uint16_t skip_version_update;
    uint16_t protocol;
    uint32_t receive_timeout_ms;
    uint16_t resync_attempts;
    uint16_t locate_attempts;
    uint16_t toolkit_channel;
    uint32_t toolkit_connect_timeout_ms;
    uint16_t flash_integrity_check;
    uint16_t report_flash_integrity_failure;
    uint16_t report_error_on_low_vbatt;
    uint16_t defer_ce_response;
    uint16_t brekd_switch_allowed;
    const char* toolkit_dll_dir;  // null: none configured
    const char* network_log_dir;  // null: none configured
    uint16_t abort_on_tcp_error;
    uint16_t voltage_on_tcp_error;
    uint16_t cpu_load_reduction;
};

enum VciAccessMedium : uint16_t { kVciEthernet = 0, kVciWlan = 1 };

// The toolkit's view of the connection.
struct VciToolkitRecord {
    uint16_t access_medium;
    std::atomic<uint16_t> fetch_debug_state;  // 0 not fetched, 1 fetching, 2 fetched
    const VciLocateSettings* settings;
    const char* firmware_path;
};

// The control connection: one process-wide record, zeroed at every logon.
struct VciSocketRecord {
    Socket control;       // kNoSocket while closed
    PlatformLock* lock;   // the control port lock ("VCIControlPort")
    uint8_t sequence;
    uint32_t receive_timeout_ms;
};

struct VciConnection {
    uint32_t server_address;
    uint16_t control_port;
    VciSocketRecord* socket;
    uint16_t voltage_on_tcp_error;
    std::atomic<uint16_t> last_valid_vbatt;
    std::atomic<uint16_t> current_vbatt;
};

struct VciSlaveRecord {
    std::atomic<int16_t> permanent_error;
    std::atomic<uint16_t> power_down;
    std::atomic<uint16_t> transfer_stop;
    VciConnection* connection;
    VciToolkitRecord* toolkit;
};

// A source of stream bytes (a plain file, or a firmware entry of a container).
struct VciStreamSource {
    void* context;
    uint32_t length;
    // Reads exactly n bytes; 0 or an error code.
    int (*read)(void* context, uint8_t* out, uint32_t n);
    void (*close)(void* context);
};

// What the control protocol calls in the neighbouring modules; unset entries do nothing.
struct VciControlHooks {
    void (*sync_transfer_thread)(VciSlaveRecord* slave);
    void (*fetch_debug_data)(VciSlaveRecord* slave);
    // Opens a firmware entry of a container behind its image headers; 0 or an error code.
    int (*open_entry)(const char* container, const char* entry, VciStreamSource* out);
    void (*progress)(int percent);
};
extern VciControlHooks g_vci_hooks;
