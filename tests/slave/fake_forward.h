// Operations a test hands to a stand-in driver library (its variable fake_forward): while set,
// the driver's boot, write, read, ioctl and reboot go there instead of doing nothing.
#pragma once
#include <cstdarg>
#include <cstdint>

struct FakeForward {
    int (*boot)(int slave_index);
    int (*write)(int slave_index, const uint8_t* data, int length);
    int (*read)(int slave_index, uint8_t* buffer, int length);
    int (*ioctl)(int slave_index, int code, va_list args);
    int (*reboot)(int slave_index);
};
