// The toolkit library that finds and connects the multiplexer, the toolkit thread that
// connects and then watches the device, and the locate that the boot runs.
#pragma once
#include <atomic>
#include <cstdint>

#include "drivers/ventrosil/vci_slave.h"
#include "platform/dynlib.h"

constexpr int kVciErrToolkitTimeout = -25;
constexpr int kVciErrChannel = -750;
// vci::SlaveErrorText builds this code's text on each call and puts in the number last given to
// SetVendorErrorCode, so that number has to be set before the text is asked for.
constexpr int kVciErrToolkitConnect = -751;
constexpr int kVciErrToolkitMissing = -752;
constexpr int kVciErrToolkitFunction = -753;
constexpr int kVciErrAppStart = -756;
constexpr int kVciErrAppUpload = -757;
constexpr int kVciErrWlanMode = -758;
constexpr int kVciErrAddress = -759;
constexpr int kVciErrNoName = -760;
constexpr int kVciErrBrekDSelected = -761;
constexpr int kVciErrInUse = -762;
constexpr int kVciErrLocked = -763;
// The four codes from here to kVciErrPresence have their texts in kOwnRows in vci_trace.cpp. A
// code changed here needs its row changed there, or the lookup passes on to the shared table.
constexpr int kVciErrSameAddress = -764;
constexpr int kVciErrSameName = -765;
constexpr int kVciErrNoBrekD = -766;
constexpr int kVciErrPresence = -767;
constexpr int kVciErrZeroAddress = -777;
constexpr uint32_t kVciToolkitPollMs = 1000;
constexpr uint32_t kVciToolkitStopMs = 10000;
constexpr uint32_t kVciToolkitDefaultTimeout = 600000;
constexpr int kVciDeviceObjectSize = 184;

// The toolkit's functions in binding order.
struct VciToolkitFns {
    int (*initialise)();
    int (*uninitialise)();
    int (*select_device)(int);
    int (*get_selected_device)(int, void*);
    int (*get_connected_device)(int, void*);
    int (*is_channel_connected)(int, int*);
    int (*is_device_present)(int, int*);
    int (*connect)(int, const char*);
    int (*reconnect)(int);
    int (*disconnect)(int);
    int (*application_upload)(int, const char*, const char*);
    int (*application_start)(int, const char*, int);
    int (*application_stop)(int);
    int (*download_file)(int, const char*, const char*);
    int (*delete_file)(int, const char*);
    int (*delete_directory)(int, const char*);
    int (*get_device_voltage)(int, int*);
    // The device object travels as an untyped pointer, so the compiler cannot check the buffer
    // behind it against kVciDeviceObjectSize.
    int (*device_init)(void*);
    int (*device_clear)(void*);
    // The result goes through a long here but an int in the next entry. Where long has 64 bits, an
    // int's address forced in here would let the call write past it.
    int (*device_get_value_long)(void*, int, int, long*);
    int (*device_get_value)(void*, int, int, int*);
    int (*device_get_text)(void*, int, int, char*, int);
    int (*device_put_text)(void*, int, int, const char*);
    int (*device_put_value)(void*, int, int, int);
    int (*get_wlan_mode)(int, int*);
};
constexpr int kVciToolkitFnCount = 25;
// A function added without raising the count stops the build. Two entries swapped still pass,
// since only the size is compared.
static_assert(sizeof(VciToolkitFns) == kVciToolkitFnCount * sizeof(void*));

// The toolkit record of a locate. Its thread holds a share of the slave record, which frees this
// record with itself: everything the thread reaches stays until it has ended.
struct VciToolkit : VciToolkitRecord {
    VciSlaveRecord* slave = nullptr;
    // The locate settings as the locate started: the connection's threads read them here, not
    // where the host builds the next boot's.
    VciLocateSettings locate{};
    char* application = nullptr;
    char* container = nullptr;
    DynLib lib = nullptr;
    VciToolkitFns fn{};
    uint16_t channel = 0;
    uint16_t connected = 0;
    uint16_t application_started = 0;
    PlatformThread* thread = nullptr;      // the host's handle
    PlatformThread* self = nullptr;        // the same, as the thread knows itself
    PlatformEvent* termination = nullptr;  // "ToolkitTermination"
    std::atomic<uint16_t> running{0};
    std::atomic<uint16_t> alive{0};        // the thread has not ended yet
    uint32_t server_address = 0;           // from the connect, for the host to take over
    std::atomic<int16_t> connect_result{0};
    std::atomic<bool> result_stored{false};
    std::atomic<uint16_t> present{0};
    std::atomic<uint16_t> polling{0};
};

int SIVCILoadToolkit(VciToolkit* tk);
int SIVCIToolkitConnect(VciSlaveRecord* slave);
int SIVCIStartToolkit(VciLocateSettings* settings, VciSlaveRecord* slave, const char* container,
                      const char* application);
void SIVCIStopToolkit(VciToolkit* tk);
// Upload needed: 1; else 0.
int SIVCICheckServerVersion(VciSlaveRecord* slave);
int SIVCIUploadApplication(VciSlaveRecord* slave);
int SIVCILocate(VciSlaveRecord** slave, VciLocateSettings* settings, const char* container, uint16_t flags,
                const char* application, const char* const* name_table, int kind);
int SIVCIRelocate(VciSlaveRecord** slave, VciLocateSettings* settings, const char* container, int kind,
                  const char* application);
// Whether the last locate let a selected BrekD take over.
bool VciBrekDSwitchFlag();
