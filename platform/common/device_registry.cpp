#include "platform/common/device_registry.h"

#include <cctype>
#include <cstring>
#include <new>

#include "platform/seams.h"

namespace devreg {

namespace {
DeviceRegistry* g_local_registry = nullptr;  // when the process has no seams
}  // namespace

DeviceRegistry* registry() {
    PlatformSeams* s = platform_seams();
    void** slot = s != nullptr ? &s->device_registry : reinterpret_cast<void**>(&g_local_registry);
    void* r = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (r != nullptr) return static_cast<DeviceRegistry*>(r);
    auto* fresh = new (std::nothrow) DeviceRegistry();
    if (fresh == nullptr) return nullptr;
    void* expected = nullptr;
    // Threads may race to create the table. One exchange succeeds; a loser deletes its own copy
    // and returns the winner's, which the failed exchange left in expected.
    if (!__atomic_compare_exchange_n(slot, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        delete fresh;
        return static_cast<DeviceRegistry*>(expected);
    }
    return fresh;  // kept for the life of the process
}

// "\\.\DEVida" -> "devida"; false when the rest is empty, too long or not a plain name.
bool device_key(const char* name, char (&key)[kNameCap]) {
    if (name == nullptr) return false;
    if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
    size_t n = std::strlen(name);
    // The length must stay below kNameCap so that the terminator still fits in key.
    if (n == 0 || n >= kNameCap) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '_') return false;
        key[i] = static_cast<char>(std::tolower(c));
    }
    key[n] = '\0';
    return true;
}

DeviceEntry* find_entry(DeviceRegistry* r, const char* key) {
    for (DeviceEntry& e : r->entries)
        if (e.name[0] != '\0' && std::strcmp(e.name, key) == 0) return &e;
    return nullptr;
}

// Open accounting of one device; the registry lock is held.
bool take_open(DeviceEntry* e, bool shared, uint32_t* generation) {
    if (e->control == nullptr || e->exclusive || (!shared && e->open_count > 0)) return false;
    e->open_count++;
    e->exclusive = !shared;
    *generation = e->generation;
    return true;
}

bool handle_current(const DeviceEntry* e, uint32_t generation) {
    return e->control != nullptr && e->generation == generation;
}

void give_open(DeviceEntry* e, uint32_t generation) {
    if (e->generation != generation) return;
    if (e->open_count > 0) e->open_count--;
    if (e->open_count == 0) e->exclusive = false;
}

const DeviceSpan* span_for(const DeviceSpan* spans, int count, intptr_t address, size_t n) {
    for (int i = 0; i < count; ++i) {
        auto start = reinterpret_cast<uintptr_t>(spans[i].data);
        auto a = static_cast<uintptr_t>(address);
        // Testing n against the length first keeps the subtraction from wrapping. With length 10
        // and offset 4, n = 6 fits (4 <= 4) and n = 7 does not (4 <= 3).
        if (a >= start && n <= spans[i].length && a - start <= spans[i].length - n) return &spans[i];
    }
    return nullptr;
}

}  // namespace devreg

using namespace devreg;

bool device_register(const char* name, DeviceControlFn control, void* context) {
    char key[kNameCap];
    DeviceRegistry* r = registry();
    if (control == nullptr || r == nullptr || !device_key(name, key)) return false;
    std::lock_guard<std::mutex> g(r->lock);
    DeviceEntry* e = find_entry(r, key);
    for (int i = 0; e == nullptr && i < kMaxDevices; ++i)
        if (r->entries[i].name[0] == '\0') e = &r->entries[i];
    if (e == nullptr) return false;
    std::memcpy(e->name, key, sizeof key);
    // A new registration starts with no handle open; handles of an earlier one stay dead.
    if (e->control != nullptr) e->generation++;
    e->control = control;
    e->context = context;
    e->open_count = 0;
    e->exclusive = false;
    return true;
}

void device_unregister(const char* name) {
    char key[kNameCap];
    DeviceRegistry* r = registry();
    if (r == nullptr || !device_key(name, key)) return;
    std::lock_guard<std::mutex> g(r->lock);
    // The entry stays (open handles point at it) but answers nothing; a new registration
    // under the name starts with no handle open.
    if (DeviceEntry* e = find_entry(r, key)) {
        e->control = nullptr;
        e->context = nullptr;
        e->open_count = 0;
        e->exclusive = false;
        e->generation++;
    }
}
