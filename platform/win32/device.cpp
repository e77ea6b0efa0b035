#include "platform/device.h"

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/common/device_registry.h"
#include "platform/seams.h"

// Devices registered by simulators in this process stand in front of the system's: a name
// they hold never reaches CreateFile, so tests run without the hardware. Every other name is
// the kernel device itself, driven through DeviceIoControl.
using namespace devreg;

namespace {

struct Mapping {
    intptr_t address;
    size_t size;
};

struct DeviceClient {
    DeviceEntry* entry;   // registered device; null for a kernel device
    uint32_t generation;  // the registration the handle was opened on
    HANDLE handle;        // kernel device; INVALID_HANDLE_VALUE for a registered one
    std::vector<Mapping> maps;
};

}  // namespace

struct DeviceWindow {
    uint8_t* data;
    size_t size;
};

struct DeviceCall {
    const DeviceSpan* spans;
    int span_count;
    DeviceClient* client;
};

namespace {



// The kernel device of that name: read and write, shared or not as asked.
DeviceHandle kernel_open(const char* key, bool shared) {
    char path[kNameCap + 8];
    std::snprintf(path, sizeof path, "\\\\.\\%s", key);
    DWORD share = shared ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNoDevice;
    auto* c = new (std::nothrow) DeviceClient{nullptr, 0, h, {}};
    if (c == nullptr) CloseHandle(h);
    return reinterpret_cast<DeviceHandle>(c);
}

}  // namespace

// ---- caller side ----

DeviceHandle device_open(const char* name, bool shared) {
    char key[kNameCap];
    if (!device_key(name, key)) return kNoDevice;
    if (DeviceRegistry* r = registry()) {
        std::lock_guard<std::mutex> g(r->lock);
        if (DeviceEntry* e = find_entry(r, key); e != nullptr && e->control != nullptr) {
            uint32_t generation = 0;
            if (!take_open(e, shared, &generation)) return kNoDevice;
            auto* c = new (std::nothrow) DeviceClient{e, generation, INVALID_HANDLE_VALUE, {}};
            if (c == nullptr) give_open(e, generation);
            return reinterpret_cast<DeviceHandle>(c);
        }
    }
    return kernel_open(key, shared);
}

bool device_control(DeviceHandle h, uint32_t code, const void* in, uint32_t in_length, void* out,
                    uint32_t out_length, uint32_t* returned, const DeviceSpan* spans, int span_count) {
    if (out != nullptr && out_length > 0) std::memset(out, 0, out_length);
    if (returned != nullptr) *returned = 0;
    auto* c = reinterpret_cast<DeviceClient*>(h);
    if (c == nullptr || (in == nullptr && in_length > 0) || (out == nullptr && out_length > 0)) return false;
    if (c->entry == nullptr) {
        // The kernel driver reaches the spans' memory itself, through the addresses in the request.
        if (in_length > kMaxPayload || out_length > kMaxPayload) return false;
        DWORD done = 0;
        BOOL ok = DeviceIoControl(c->handle, code, const_cast<void*>(in), in_length, out, out_length, &done, nullptr);
        if (returned != nullptr) *returned = done <= out_length ? done : out_length;
        return ok != 0;
    }
    DeviceControlFn control;
    void* context;
    {
        std::lock_guard<std::mutex> g(registry()->lock);
        if (!handle_current(c->entry, c->generation)) return false;
        control = c->entry->control;
        context = c->entry->context;
    }
    DeviceCall call{spans, span_count, c};
    uint32_t done = 0;
    bool ok = control(context, &call, code, static_cast<const uint8_t*>(in), in_length, static_cast<uint8_t*>(out),
                      out_length, &done);
    if (returned != nullptr) *returned = done <= out_length ? done : out_length;
    return ok;
}

void device_close(DeviceHandle h) {
    auto* c = reinterpret_cast<DeviceClient*>(h);
    if (c == nullptr) return;
    if (c->entry != nullptr) {
        std::lock_guard<std::mutex> g(registry()->lock);
        give_open(c->entry, c->generation);
    }
    // A kernel driver releases what it mapped for the handle when the handle closes.
    if (c->handle != INVALID_HANDLE_VALUE) CloseHandle(c->handle);
    delete c;
}

// ---- device side ----

DeviceWindow* device_window_create(size_t size) {
    if (size == 0) return nullptr;
    void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);  // zero-filled
    if (p == nullptr) return nullptr;
    auto* w = new (std::nothrow) DeviceWindow{static_cast<uint8_t*>(p), size};
    if (w == nullptr) VirtualFree(p, 0, MEM_RELEASE);
    return w;
}

void device_window_destroy(DeviceWindow* w) {
    if (w == nullptr) return;
    VirtualFree(w->data, 0, MEM_RELEASE);
    delete w;
}

uint8_t* device_window_data(DeviceWindow* w) { return w != nullptr ? w->data : nullptr; }
size_t device_window_size(const DeviceWindow* w) { return w != nullptr ? w->size : 0; }

bool device_call_read(DeviceCall* call, intptr_t address, void* to, size_t n) {
    if (call == nullptr || n > kMaxPayload) return false;
    if (n == 0) return true;
    if (span_for(call->spans, call->span_count, address, n) == nullptr) return false;
    std::memcpy(to, reinterpret_cast<const void*>(address), n);
    return true;
}

bool device_call_write(DeviceCall* call, intptr_t address, const void* from, size_t n) {
    if (call == nullptr || n > kMaxPayload) return false;
    if (n == 0) return true;
    if (span_for(call->spans, call->span_count, address, n) == nullptr) return false;
    std::memcpy(reinterpret_cast<void*>(address), from, n);
    return true;
}

// In one process the caller sees the window where the device holds it.
intptr_t device_call_map(DeviceCall* call, DeviceWindow* w) {
    if (call == nullptr || w == nullptr) return 0;
    auto address = reinterpret_cast<intptr_t>(w->data);
    call->client->maps.push_back({address, w->size});
    return address;
}

bool device_call_unmap(DeviceCall* call, intptr_t address) {
    if (call == nullptr) return false;
    auto& maps = call->client->maps;
    for (size_t i = 0; i < maps.size(); ++i) {
        if (maps[i].address == address) {
            maps.erase(maps.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}



// Callers in other processes reach real kernel devices on Windows; a stand-in serves only the
// process that registered it.
DeviceServer* device_serve(const char*) { return nullptr; }
void device_serve_stop(DeviceServer*) {}
