// The Palvo board driver: the four channel operations of a Palvo slave, over the board's
// window mapped through the mapping hook.
#pragma once
#include <cstdint>

#include "shared/slave_io.h"

constexpr int kPalvoErrNoCode = -70;       // code entry missing or unreadable
constexpr int kPalvoErrStepTimeout = -72;  // a boot step ran longer than 10 s
constexpr int kPalvoErrNoMemory = -75;
constexpr int kPalvoErrNoWindow = -83;     // the window could not be mapped (or is not mapped)
constexpr int kPalvoErrMailbox = -191;     // the board took no mailbox command in time
constexpr char kPalvoCodeEntry[] = "QORN_I";

using PalvoMapHook = int (*)(intptr_t* window_address, uint32_t physical_address, uint32_t length);

// 0 booted; 1 or 2 busy, call again (2: no code block sent yet); negative error.
int PalvoChannelBoot(int slave_index, slave_io* descriptor);
// 0 taken, 1 no room.
int PalvoRingWrite(int slave_index, const uint8_t* data, int length);
// 0 delivered, 1 not yet.
int PalvoRingRead(int slave_index, uint8_t* buffer, int length);
// Arguments are pointer-sized words.
int PalvoIoctl(int slave_index, int code, ...);

void SISetMapHook(PalvoMapHook hook);
// The window table (one address per slave index) when a mapping hook is installed, else null.
intptr_t* PalvoMappedWindows();
int PalvoMappedWindowCount();
// Releases every window the hook mapped and forgets it in the channels; a later boot maps again.
void PalvoUnmapWindows();

// Back to the state at load: channels, tables, image and hook released (the library's unload).
void palvo_driver_reset();
