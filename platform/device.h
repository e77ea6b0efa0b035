// Kernel devices opened by name ("\\.\DEVida") and driven with device controls. Devices are
// stand-ins that simulators register: in this process (the registry every library of a test
// process shares through the platform seams) or in another one, each device a Unix socket in
// the folder $QORN_DEVICE_DIR. Memory a device shares with its caller is a window both map.
#pragma once
#include <cstddef>
#include <cstdint>

using DeviceHandle = intptr_t;
constexpr DeviceHandle kNoDevice = 0;

// ---- caller side ----

// Opens the device; `shared` lets other handles be open at the same time, an exclusive open
// is refused while any other handle is open and blocks every later open. kNoDevice on failure.
// The name may carry the "\\.\" prefix; names compare without regard to case.
DeviceHandle device_open(const char* name, bool shared);

// Caller memory that a request names by address: the device reaches only these bytes.
struct DeviceSpan {
    void* data;
    size_t length;
};

// Sends one control. `out` is zeroed first, so it reads as zero whatever the device did.
// True when the device completed the control. *returned (may be null) gets the bytes it wrote.
bool device_control(DeviceHandle h, uint32_t code, const void* in, uint32_t in_length, void* out,
                    uint32_t out_length, uint32_t* returned, const DeviceSpan* spans = nullptr,
                    int span_count = 0);

// Closes the handle and releases every window it still has mapped.
void device_close(DeviceHandle h);

// ---- device side (simulators) ----

struct DeviceCall;    // one control in progress
struct DeviceWindow;  // memory the device shares with its callers

// A zero-filled window of `size` bytes; null on failure.
DeviceWindow* device_window_create(size_t size);
void device_window_destroy(DeviceWindow* w);
uint8_t* device_window_data(DeviceWindow* w);
size_t device_window_size(const DeviceWindow* w);

// Reads or writes caller memory at `address`; false unless the whole range lies in one span of
// the call.
bool device_call_read(DeviceCall* call, intptr_t address, void* to, size_t n);
bool device_call_write(DeviceCall* call, intptr_t address, const void* from, size_t n);
// Maps the window into the caller: the address the caller sees, 0 on failure.
intptr_t device_call_map(DeviceCall* call, DeviceWindow* w);
// Releases a mapping made by device_call_map for this caller; false when it knows none there.
bool device_call_unmap(DeviceCall* call, intptr_t address);

// What a device does with a control; true when it completed it.
using DeviceControlFn = bool (*)(void* context, DeviceCall* call, uint32_t code, const uint8_t* in,
                                 uint32_t in_length, uint8_t* out, uint32_t out_length,
                                 uint32_t* returned);

// Cells of a window that do not act as memory, as a card's registers or an absent RAM do (for
// simulators; only where the platform can trap single accesses: x86-64 Linux, else false).
// While a rule is set, every access of this process to the window page holding the cells
// traps and runs as a single step: a read of the scripted byte finds the script's next value
// (the last one stays), a write into dropped cells is lost. One rule at a time, in one window.
bool device_window_script_reads(DeviceWindow* w, size_t offset, const uint8_t* values, size_t count);
bool device_window_drop_writes(DeviceWindow* w, size_t offset, size_t length);
// The window is plain memory again.
void device_window_plain(DeviceWindow* w);

// Registers the device in this process (replacing one of that name); false when full.
bool device_register(const char* name, DeviceControlFn control, void* context);
// Removes it; handles still open fail their controls from now on.
void device_unregister(const char* name);

// Serves the device registered as `name` on the socket $QORN_DEVICE_DIR/<name> on a thread of
// its own, for callers in other processes. Null on failure.
struct DeviceServer;
DeviceServer* device_serve(const char* name);
void device_serve_stop(DeviceServer* s);
