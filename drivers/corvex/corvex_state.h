// Process-wide state of the Corvex driver, the card record and the routines the modules share.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/device.h"
#include "platform/dynlib.h"
#include "platform/thread.h"
#include "shared/slave_io.h"

constexpr uint16_t kKindCard = 'V';
constexpr uint16_t kKindNetwork = 'v';
constexpr int kCorvexMaxPath = 260;
// A security PIC library that cannot be used, or no record from it ("cannot load ioSecPic.dll").
constexpr int kCorvexErrNoPicRecord = -790;

struct CorvexCard;
using CorvexHoldFn = void (*)(CorvexCard* card, int on);

// Both kinds of record begin with the kind letter and the channel count.
struct CorvexCard {
    uint16_t kind;
    uint16_t channels;
    uint8_t* window;  // the mapped dual-ported RAM
    CorvexHoldFn hold;
};

using ReadI2CInfoFn = int (*)(void* record);
using GetAnalogValueFn = int (*)(int channel, uint32_t* value);

constexpr size_t kPicRecordSize = 31;
constexpr int16_t kPicPending = 1;

struct CorvexState {
    SlavePrintHookFn print;
    char firmware_path[kCorvexMaxPath];
    CorvexCard* card;
    uint16_t cable_type;
    PlatformLock* analog_lock;
    DeviceHandle device;
    intptr_t mapped;  // the window mapping, released at close
    bool time_base_set;
    uint32_t time_base;
    // Controller data: written by the controller thread, read by the host's thread once the
    // status word has left "pending".
    std::atomic<int16_t> security_status{kPicPending};
    std::atomic<int16_t> power_status{kPicPending};
    std::atomic<GetAnalogValueFn> get_analog;
    DynLib power_lib;
    uint8_t pic_record[kPicRecordSize];
    PlatformThread* pic_thread;
};

extern CorvexState g_corvex;

int CorvexTraceOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint32_t CorvexMs();  // milliseconds since the driver's time base
void CorvexClose();

// Card window (corvex_dpram.cpp).
void DprWriteBlock(const void* data, CorvexCard* card, size_t count, size_t offset);
void DprReadBlock(void* data, CorvexCard* card, size_t count, size_t offset);
uint8_t DprByte(CorvexCard* card, size_t offset);
void DprSetByte(CorvexCard* card, size_t offset, uint8_t value);
bool DprCommand(CorvexCard* card, uint8_t command);
int CorvexRingWrite(CorvexCard* card, const void* data, size_t len);
int CorvexRingRead(CorvexCard* card, void* data, size_t len);
void CorvexRingSkip(CorvexCard* card, size_t n);
bool ThirdRingRead(CorvexCard* card, void* data, size_t len);
int WaitSlaveAlive(CorvexCard* card);
int CorvexOpenDpram();
void CorvexCloseDevice();
void CorvexHoldCard(CorvexCard* card, int on);
// RAM boot steps: the loader image and the firmware image as segment lists.
int DprLoadBlocks(CorvexCard* card, const uint8_t* const* segments, int count);
int WaitLoaderMailbox(CorvexCard* card, uint16_t* mailbox);
int LoaderTransfer(CorvexCard* card, const uint8_t* const* segments, int count);

// Controllers (corvex_pic.cpp).
bool CorvexStartDllThread();
void CorvexStopDllThread();
void CorvexFreePowerPic();
int WaitPicDll(std::atomic<int16_t>* status);
int ReadAnalogValue(uint32_t* value, int channel);
int CorvexCableType(CorvexCard* card);
int QuantizeCableVoltage(uint32_t v);
int CableTypeOfLevels(int a, int b);
int PrintDeviceInfo();

// Network fall-back (corvex_network.cpp). Write and read answer as the Ventrosil driver's:
// 0 done, a positive status (not taken, nothing yet), or a negative error.
int CorvexLocateTcp(const char* firmware_path);
// The connection's record; null while none is open.
struct VciSlaveRecord;
VciSlaveRecord* CorvexNetworkSlave();
int CorvexNetworkBoot(CorvexCard* card);
int CorvexNetworkCableType(CorvexCard* card);
int CorvexNetworkWrite(const void* data, int len);
int CorvexNetworkRead(void* data, int len);
// The numbered control operations on the connection (errors minus 10000).
int CorvexNetworkIoctl(int code, intptr_t a0, intptr_t a1);
void CorvexNetworkClose(CorvexCard* card);
// Library unload: no thread of the network code runs on.
void CorvexNetworkUnload();
