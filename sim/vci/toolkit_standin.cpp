// Stand-in for the multiplexer maker's toolkit library: the 25 functions the Ventrosil driver
// binds, answering from a small configuration instead of finding devices on the network.
//
// QORN_TOOLKIT holds "key=value" pairs separated by ';' or new lines, or "@file" naming a
// file of them; it is read at every VORKToolkitInitialiseToolkit. Keys:
//   address=a.b.c.d     where the multiplexer listens (default 127.0.0.1)
//   medium=ethernet|wlan, wlan_mode=1 (street) | 2 (garage) | other
//   brekd=1             the selected device is a BrekD multiplexer
//   name=TEXT           logical name (empty: none)
//   init, selected, connect, connected, upload, present_result = result codes (default 0)
//   start=CODE, start_failures=N   the first N application starts answer CODE
//   in_use=1            another application holds the channel
//   present=0           the device is gone
//   server_version=N    version word of the downloaded version.cld; 0: the download fails
//   connect_delay=MS    VORKToolkitConnect answers this many milliseconds late
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// C linkage keeps each name unmangled and default visibility exports it, so the functions can be
// bound by their plain names.
#define STANDIN_API extern "C" __attribute__((visibility("default")))

namespace {

// Item numbers the VORKdevice getters answer for. Kind and medium are read as numbers, the other
// four as text; any other item reads as 0 or as empty text, still with result 0.
constexpr int kItemKind = 2;
constexpr int kItemMedium = 7;
constexpr int kItemName = 9;
constexpr int kItemLanAddress = 22;
constexpr int kItemGarageAddress = 32;
constexpr int kItemStreetAddress = 43;
constexpr uint32_t kDeviceMagic = 0x564B5344;  // marks a device object this library filled

struct Config {
    char address[16] = "127.0.0.1";
    char name[10] = "VCI-SIM";
    int wlan = 0;
    int wlan_mode = 1;
    int brekd = 0;
    int init = 0, selected = 0, connect = 0, connected = 0, upload = 0, present_result = 0;
    int start = 0, start_failures = 0;
    int in_use = 0;
    int present = 1;
    int server_version = 0;
    int connect_delay = 0;
};

// fill copies this struct byte for byte into the caller's memory, so it must stay free of pointers
// and owning members. Only one of the three address fields is filled; the others stay empty.
struct Device {
    uint32_t magic;
    int32_t kind;
    int32_t medium;
    char name[10];
    char lan[16];
    char garage[16];
    char street[16];
};
// fill writes and VORKdeviceInit clears sizeof(Device) bytes in memory the driver owns, so a
// larger struct would overrun it.
static_assert(sizeof(Device) <= 184, "the driver reserves 184 bytes");

// Guards g_config and g_starts. It is not recursive: code that already holds it, such as
// load_config, must not call config().
std::mutex g_lock;
Config g_config;
// Application starts since the last initialise. load_config zeroes it, so start_failures counts
// afresh after each initialise.
int g_starts = 0;

// Cuts the text to fit and always ends it with a zero. With a cap of 10, "VCI-SIM-LONG" is stored
// as "VCI-SIM-L". The cap must be at least 1, since cap - 1 would wrap round at 0.
void copy_text(char* out, size_t cap, const char* in, size_t n) {
    if (n >= cap) n = cap - 1;
    std::memcpy(out, in, n);
    out[n] = '\0';
}

void apply(Config& c, const char* key, size_t kn, const char* value, size_t vn) {
    auto is = [&](const char* k) { return std::strlen(k) == kn && std::strncmp(key, k, kn) == 0; };
    char v[64];
    copy_text(v, sizeof v, value, vn);
    int num = static_cast<int>(std::strtol(v, nullptr, 10));
    if (is("address")) copy_text(c.address, sizeof c.address, value, vn);
    else if (is("name")) copy_text(c.name, sizeof c.name, value, vn);
    else if (is("medium")) c.wlan = std::strcmp(v, "wlan") == 0;
    else if (is("wlan_mode")) c.wlan_mode = num;
    else if (is("brekd")) c.brekd = num;
    else if (is("init")) c.init = num;
    else if (is("selected")) c.selected = num;
    else if (is("connect")) c.connect = num;
    else if (is("connected")) c.connected = num;
    else if (is("upload")) c.upload = num;
    else if (is("present_result")) c.present_result = num;
    else if (is("start")) c.start = num;
    else if (is("start_failures")) c.start_failures = num;
    else if (is("in_use")) c.in_use = num;
    else if (is("present")) c.present = num;
    else if (is("server_version")) c.server_version = num;
    else if (is("connect_delay")) c.connect_delay = num;
}

void parse(Config& c, const char* text) {
    const char* p = text;
    while (*p != '\0') {
        // Without a separator, end lands on the closing zero. In "init=1;name=A" the first pair
        // ends at index 6 and the next begins at 7.
        const char* end = p + std::strcspn(p, ";\n");
        const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(end - p)));
        // A piece without '=' is skipped. Only the first '=' splits, so a value may hold more of
        // them.
        if (eq != nullptr) apply(c, p, static_cast<size_t>(eq - p), eq + 1, static_cast<size_t>(end - eq - 1));
        // Steps over a separator but stays on the closing zero, which ends the loop.
        p = *end != '\0' ? end + 1 : end;
    }
}

// Must run with g_lock held, since it replaces g_config and g_starts. With no variable or a file
// that cannot be opened, the defaults apply.
void load_config() {
    Config c;
    const char* env = std::getenv("QORN_TOOLKIT");
    if (env != nullptr && env[0] == '@') {
        if (FILE* f = std::fopen(env + 1, "rb")) {
            // One byte is kept back for the zero parse relies on, so text beyond 4095 bytes is not
            // read.
            char text[4096];
            size_t n = std::fread(text, 1, sizeof text - 1, f);
            text[n] = '\0';
            std::fclose(f);
            parse(c, text);
        }
    } else if (env != nullptr) {
        parse(c, env);
    }
    g_config = c;
    g_starts = 0;
}

// Hands out a copy, so callers work without the lock and the fields they read from one copy belong
// together even if another thread initialises meanwhile.
Config config() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_config;
}

int fill(void* object) {
    if (object == nullptr) return 1;
    Config c = config();
    Device d{};
    d.magic = kDeviceMagic;
    // Kind 0 stands for a BrekD multiplexer, 1 for any other.
    d.kind = c.brekd ? 0 : 1;
    d.medium = c.wlan;
    copy_text(d.name, sizeof d.name, c.name, std::strlen(c.name));
    // The address goes only into the field that fits the connection: without wlan the lan field,
    // with wlan_mode 2 the garage field, with any other mode the street field.
    char* target = !c.wlan ? d.lan : c.wlan_mode == 2 ? d.garage : d.street;
    copy_text(target, 16, c.address, std::strlen(c.address));
    std::memcpy(object, &d, sizeof d);
    return 0;
}

// Tells a filled object from a cleared one by its magic. A pointer that is not null must be
// readable, because the magic is read through it.
const Device* device(const void* object) {
    const Device* d = static_cast<const Device*>(object);
    return d != nullptr && d->magic == kDeviceMagic ? d : nullptr;
}

}  // namespace

STANDIN_API int VORKToolkitInitialiseToolkit() {
    std::lock_guard<std::mutex> g(g_lock);
    load_config();
    return g_config.init;
}
STANDIN_API int VORKToolkitUnInitialiseToolkit() { return 0; }
STANDIN_API int VORKToolkitSelectDevice(int) { return 0; }
STANDIN_API int VORKToolkitGetSelectedDevice(int, void* object) {
    int rc = config().selected;
    if (rc != 0) return rc;
    return fill(object);
}
STANDIN_API int VORKToolkitGetConnectedDevice(int, void* object) {
    int rc = config().connected;
    if (rc != 0) return rc;
    return fill(object);
}
STANDIN_API int VORKToolkitIsChannelConnected(int, int* connected) {
    if (connected != nullptr) *connected = config().in_use;
    return 0;
}
STANDIN_API int VORKToolkitIsDevicePresent(int, int* present) {
    Config c = config();
    if (present != nullptr) *present = c.present;
    return c.present_result;
}
STANDIN_API int VORKToolkitConnect(int, const char*) {
    Config c = config();
    if (c.connect_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.connect_delay));
    return c.connect;
}
STANDIN_API int VORKToolkitReconnect(int) { return 0; }
STANDIN_API int VORKToolkitDisconnect(int) { return 0; }
STANDIN_API int VORKToolkitApplicationUpload(int, const char* zip, const char*) {
    FILE* f = zip != nullptr ? std::fopen(zip, "rb") : nullptr;
    if (f == nullptr) return 2;
    std::fclose(f);
    return config().upload;
}
STANDIN_API int VORKToolkitApplicationStart(int, const char*, int) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_starts++ < g_config.start_failures) return g_config.start;
    return 0;
}
STANDIN_API int VORKToolkitApplicationStop(int) { return 0; }
STANDIN_API int VORKToolkitDownloadFileFromDevice(int, const char*, const char* local) {
    int version = config().server_version;
    if (version == 0 || local == nullptr) return 1;
    FILE* f = std::fopen(local, "wb");
    if (f == nullptr) return 1;
    // The image headers of the server application: 6 plain bytes, 24 extended ones whose
    // version word stands at offset 6.
    uint8_t head[30] = {};
    head[12] = static_cast<uint8_t>(version);
    head[13] = static_cast<uint8_t>(version >> 8);
    size_t n = std::fwrite(head, 1, sizeof head, f);
    std::fclose(f);
    return n == sizeof head ? 0 : 1;
}
STANDIN_API int VORKToolkitDeleteFileOnDevice(int, const char*) { return 0; }
STANDIN_API int VORKToolkitDeleteDirectoryOnDevice(int, const char*) { return 0; }
STANDIN_API int VORKToolkitGetDeviceVoltage(int, int* mv) {
    if (mv != nullptr) *mv = 12000;
    return 0;
}
STANDIN_API int VORKdeviceInit(void* object) {
    if (object != nullptr) std::memset(object, 0, sizeof(Device));
    return 0;
}
STANDIN_API int VORKdeviceClear(void* object) { return VORKdeviceInit(object); }
STANDIN_API int VORKdeviceGetValueLong(void* object, int item, int, long* value) {
    const Device* d = device(object);
    if (d == nullptr || value == nullptr) return 1;
    *value = item == kItemKind ? d->kind : item == kItemMedium ? d->medium : 0;
    return 0;
}
STANDIN_API int VORKdeviceGetValue(void* object, int item, int, int* value) {
    const Device* d = device(object);
    if (d == nullptr || value == nullptr) return 1;
    *value = item == kItemKind ? d->kind : item == kItemMedium ? d->medium : 0;
    return 0;
}
STANDIN_API int VORKdeviceGetText(void* object, int item, int, char* buffer, int size) {
    const Device* d = device(object);
    if (buffer == nullptr || size <= 0) return 1;
    buffer[0] = '\0';
    if (d == nullptr) return 1;
    const char* text = item == kItemName ? d->name
                       : item == kItemLanAddress ? d->lan
                       : item == kItemGarageAddress ? d->garage
                       : item == kItemStreetAddress ? d->street
                                                    : "";
    copy_text(buffer, static_cast<size_t>(size), text, std::strlen(text));
    return 0;
}
STANDIN_API int VORKdevicePutText(void*, int, int, const char*) { return 0; }
STANDIN_API int VORKdevicePutValue(void*, int, int, int) { return 0; }
STANDIN_API int VORKToolkitGetWLANMode(int, int* mode) {
    if (mode != nullptr) *mode = config().wlan_mode;
    return 0;
}
