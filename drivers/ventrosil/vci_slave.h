// The records of one Ventrosil connection, as far as the control protocol and the logs use
// them. Fields read by other threads without the control port lock are atomic.
#pragma once
#include <atomic>
#include <cstdint>

#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_ring.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "shared/idle_pace.h"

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
    uint16_t no_network_log;  // another driver's connection: no network error log is written
};

enum VciAccessMedium : uint16_t { kVciEthernet = 0, kVciWlan = 1 };

// The toolkit's view of the connection. The control code reads the settings of the connection
// through it.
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

// The threads of one connection and what they wait on. A thread that missed its stop is left
// running on its own; `*_alive` stays set until it has ended, and no other thread of its kind
// starts on the record meanwhile.
struct VciThreadControl {
    PlatformThread* ip_thread = nullptr;
    std::atomic<uint16_t> ip_running{0};  // its stop flag is VciSlaveRecord::transfer_stop
    std::atomic<uint16_t> ip_alive{0};
    std::atomic<uint32_t> ip_thread_id{0};
    PlatformEvent* transfer_event = nullptr;  // "YTransferActivation"
    PlatformEvent* response_event = nullptr;  // "YResponseActivation"
    PlatformEvent* control_event = nullptr;   // bytes came into the control-response ring
    PlatformLock* command_lock = nullptr;     // "YCommandRights"
    PlatformLock* control_lock = nullptr;     // "YControlRspRights"
    PlatformThread* response_thread = nullptr;
    std::atomic<uint16_t> response_running{0};
    std::atomic<uint16_t> response_alive{0};
    std::atomic<uint16_t> response_stop{0};
    // What the response thread is doing with the stream: idle between units, in a unit, or
    // halted on a tag it does not know.
    std::atomic<uint8_t> routing{0};
    std::atomic<bool> routing_abandon{false};  // drop the unit in hand (the exports take over)
    PlatformLock* gpd_lock = nullptr;         // "YGPDRights"
    // Held by the transfer thread while it chooses the ring for a reply and stores it, and by
    // the exports while they check that the stream is quiet and switch it to themselves.
    PlatformLock* route_lock = nullptr;
};
enum : uint8_t { kVciRoutingIdle = 0, kVciRoutingUnit = 1, kVciRoutingHalted = 2 };

constexpr int kVciNameTableSize = 4;
constexpr int kVciChannels = 100;
constexpr int kVciRingCount = 8;
constexpr int kVciMonitorRings = 6;
constexpr uint16_t kVciRingSize = 10000;
constexpr uint16_t kVciControlRingSize = 200;
constexpr uint16_t kVciMonitorRingSize = 50000;
constexpr uint16_t kVciLinBufSize = 50;

struct VciSlaveRecord {
    // One share for the owner and one for each thread started on the record: the last one
    // frees it (SIVCICreateSlave's records only), so that a thread keeps what it reaches.
    std::atomic<int> shares{1};
    std::atomic<int16_t> permanent_error;
    std::atomic<uint16_t> power_down;
    std::atomic<uint16_t> transfer_stop;
    VciConnection* connection;
    VciToolkitRecord* toolkit;

    // Filled by SIVCICreateSlave; a record built by hand for the control protocol alone
    // leaves them empty.
    uint16_t letter = 0;  // 'W'
    uint16_t channel_count = 0;
    int16_t tl_slave = 0;
    VciThreadControl* threads = nullptr;
    const char* const* name_table = nullptr;
    uint32_t file_versions[kVciNameTableSize] = {};
    uint32_t flash_versions[kVciNameTableSize] = {};
    VciTransferMessage transfer{};
    uint16_t packet_delay = 0;
    VciRing command_ring, response_ring, control_ring;
    VciRing rings[kVciRingCount];
    VciRing monitor_rings[kVciMonitorRings];
    LinBuf linear;
    LinBuf channel_linear[kVciChannels];
    std::atomic<uint32_t> bytes_sent{0}, messages_sent{0}, bytes_received{0}, messages_received{0};
    std::atomic<uint32_t> cycles{0};
    std::atomic<int32_t> transfer_flag{0};  // 0 idle, 1 active, 2 stop requested
    SifsFlashEntry* flash_directory = nullptr;
    int flash_entries = 0;
    std::atomic<uint16_t> exports_active{0};
    std::atomic<uint32_t> stored_value{0};  // tag 147
    // Response bytes of the last TRANSFER reply that were stored: the next request tells the
    // multiplexer, which sends the rest again. Kept for the connection (thread restarts and
    // idle passes included), 0 at each connect.
    std::atomic<uint16_t> transfer_stored{0};
    // Frees the toolkit record together with this one; null when it is not this record's.
    void (*free_toolkit)(VciToolkitRecord* toolkit) = nullptr;
    // The socket record of a connection whose transfer thread missed its stop, kept for that
    // thread and closed with this record.
    VciSocketRecord* retired_socket = nullptr;
    // The library's slave commands: how many were sent, and (its read and write come from one
    // thread) the last read that found nothing or write that was not taken.
    std::atomic<uint32_t> slave_commands{0};
    IdlePace idle{};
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
    // Stops the toolkit thread and frees the toolkit record at close.
    void (*close_toolkit)(VciSlaveRecord* slave);
};
extern VciControlHooks g_vci_hooks;
