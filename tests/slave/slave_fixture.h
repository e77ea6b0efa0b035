// What the slave-string tests of both builds share: the stand-in driver libraries as the test
// sees them, descriptors that go back to the slave table, and the descriptor's packed fields.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/slave_system.h"
#include "platform/dynlib.h"

namespace slavetest {

inline const void* anchor() { return reinterpret_cast<const void*>(&anchor); }

// A driver library as the test sees it (it holds no load count of its own).
struct Fake {
    const char* file;
    DynLib lib() const { return dynlib_find_loaded_beside(file, anchor()); }
    bool loaded() const { return lib() != nullptr; }
    template <typename T>
    T* var(const char* name) const {
        return static_cast<T*>(dynlib_symbol(lib(), name));
    }
    std::string calls() const { return var<char>("fake_calls") ? var<char>("fake_calls") : "<not loaded>"; }
    void clear_calls() const {
        if (char* c = var<char>("fake_calls")) c[0] = '\0';
    }
};

// Descriptors handed to the slave table stay there; the rest go back here.
struct Descriptor {
    slave_io* d = nullptr;
    ~Descriptor() { SIFreeSlaveDescriptor(d); }
};

// The descriptor is packed: its fields are read by value, never bound to references.
template <typename T>
T v(T x) {
    return x;
}
inline intptr_t host_value(const slave_io* d, int i) {
    intptr_t h = 0;
    std::memcpy(&h, reinterpret_cast<const char*>(d) + offsetof(slave_io, host_hook) + i * sizeof h, sizeof h);
    return h;
}

inline int determine(const char* s, Descriptor& out) { return DetermineSlaveSystem(s, &out.d); }

}  // namespace slavetest
