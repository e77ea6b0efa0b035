#include "drivers/ventrosil/vci_device.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/file_time.h"
#include "shared/cdb_flash_list.h"

namespace {

// Read and written without a lock, so the functions that use it have to be called one at a time.
VciBootState g_boot;
// Atomic so that the hook can be exchanged while another thread is printing.
std::atomic<SlavePrintHookFn> g_print_hook{nullptr};

// The four cable pin maps: connector pin n (1-based) at index n - 1, multiplexer pin out.
constexpr uint8_t kMapA[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                             20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38};
// Pins 2 and 7 change places; the others keep their number.
constexpr uint8_t kMapB[] = {1, 7, 3, 4, 5, 6, 2, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// One to one, so its effect is the length: with this map VciMapPin answers -1 for pin 15.
constexpr uint8_t kMapC[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
constexpr uint8_t kMapD[] = {1, 2, 3, 4};

// Low byte first, whatever the host's byte order or the alignment of p: the bytes 0x34 0x12 give
// 0x1234.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The name as it goes to the flash disk: at most 11 characters and the zero; returns n.
int flash_name(const char* name, char out[kSifsFlashNameMax + 1]) {
    // The result counts the zero: a name of 5 characters gives 6, one of 20 is cut to 11 and gives
    // 12, and null gives 1.
    std::snprintf(out, kSifsFlashNameMax + 1, "%s", name != nullptr ? name : "");
    return static_cast<int>(std::strlen(out)) + 1;
}

// The first byte is the command echo, so the 16-bit word is below 256 exactly when the second
// byte, the status, is 0. A status of 3 gives kSifsFlashStatusBase - 3.
int flash_result(const uint8_t* reply) { return get16(reply) < 256 ? 0 : kSifsFlashStatusBase - reply[1]; }

// One flash command and its reply; the reply must open with the command byte.
int flash_exchange(VciSlaveRecord* s, const VciPiece* pieces, int count, uint8_t* reply, int reply_len,
                   uint32_t timeout) {
    s->exports_active.store(0);
    // A late reply of a command given up on must not answer this one.
    VciFlushControlResponse(s);
    if (int rc = SIFSWriteCommand(s, pieces, count)) return rc;
    if (int rc = SIFSReadControlResponse(s, timeout, reply, reply_len)) return rc;
    uint8_t command = *static_cast<const uint8_t*>(pieces[0].data);
    // A foreign first byte means that replies and commands are out of step. What is left is
    // flushed so that the next command starts with nothing pending.
    if (reply[0] != command) {
        VciTrace("HELP, unexpected rsp tag %x for command %x\n", reply[0], command);
        VciFlushControlResponse(s);
        return kVciErrResponse;
    }
    return 0;
}

// For commands answered by just the command byte and a status. A command whose reply carries more
// must use flash_exchange with the full length, or the rest would stay unread.
int simple_flash(VciSlaveRecord* s, const uint8_t* req, int n, uint32_t timeout) {
    uint8_t reply[2];
    VciPiece p{req, n};
    if (int rc = flash_exchange(s, &p, 1, reply, 2, timeout)) return rc;
    return flash_result(reply);
}

// Data of a file or frame as pieces of at most 10000 bytes; the source cannot be read: -90
// before any reply is read.
int send_data(VciSlaveRecord* s, const VciStreamSource* src, const uint8_t* memory, uint32_t size,
              VciProgressFn progress) {
    std::unique_ptr<uint8_t[]> buf;
    if (memory == nullptr) {
        buf.reset(new (std::nothrow) uint8_t[kSifsDataFrame]);
        if (!buf) return kVciErrNoMemory;
    }
    uint32_t sum = 0;
    while (sum < size) {
        uint32_t k = std::min(size - sum, kSifsDataFrame);
        const uint8_t* piece = memory != nullptr ? memory + sum : buf.get();
        // A short read counts as a failure and this piece is not written. write_frame turns the
        // -90 into kVciErrFile, while VciFlashWrite passes it on.
        if (memory == nullptr && src->read(src->context, buf.get(), k) != 0) return -90;
        VciPiece p{piece, static_cast<int>(k)};
        if (int rc = SIFSWriteCommand(s, &p, 1)) return rc;
        sum += k;
        // 25000 bytes report 40, 80 and 100. The product is formed in 64 bits because sum * 100
        // would overflow 32 bits from about 43 MB. A size of 0 does not enter the loop, so there
        // is no division by zero.
        if (progress != nullptr) progress(static_cast<int>(static_cast<uint64_t>(sum) * 100 / size));
    }
    return 0;
}

int read_file_at(FILE* f, uint32_t pos, uint8_t* out, uint32_t n) {
    // Positions are absolute, so a read does not depend on where an earlier one, or file_size,
    // left the file.
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0) return -1;
    return std::fread(out, 1, n, f) == n ? 0 : -1;
}

long file_size(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    return std::ftell(f);
}

// The context behind file_source_read. It borrows the file; whoever opened it closes it.
struct FileSource {
    FILE* f;
};
int file_source_read(void* ctx, uint8_t* out, uint32_t n) {
    return std::fread(out, 1, n, static_cast<FileSource*>(ctx)->f) == n ? 0 : -1;
}

// One DSO frame as 0x5F: from memory (the index frame) or from the CDB file.
int write_frame(VciSlaveRecord* s, const VciDsoEntry& e, FILE* f) {
    // The entry must be a reference into g_boot.dso, not a copy, because its address decides below
    // whether the frame comes from memory. The head is the command byte, the id and the size, 9
    // bytes in all.
    VciBootMessage(".. loading %d bytes\n", static_cast<int>(e.size));
    uint8_t head[9] = {SIFS_FLASH_CDB_FRAME};
    put32(head + 1, e.id);
    put32(head + 5, e.size);
    s->exports_active.store(0);
    VciFlushControlResponse(s);
    VciPiece p{head, sizeof head};
    if (int rc = SIFSWriteCommand(s, &p, 1)) return rc;
    int rc;
    // Only the entry that was loaded is sent from memory; another of its type is read from the file.
    if (g_boot.index_entry >= 0 && &e == &g_boot.dso[g_boot.index_entry]) {
        rc = send_data(s, nullptr, g_boot.index_frame, e.size, nullptr);
    } else {
        // Frame positions count from the start of the file, whereas the table offset in
        // VciReadDsoTable counts from behind the preamble.
        if (std::fseek(f, static_cast<long>(e.position), SEEK_SET) != 0) return kVciErrFile;
        FileSource fs{f};
        VciStreamSource src{&fs, e.size, file_source_read, nullptr};
        rc = send_data(s, &src, nullptr, e.size, nullptr);
        if (rc == -90) return kVciErrFile;
    }
    if (rc != 0) return rc;
    uint8_t reply[2];
    if ((rc = SIFSReadControlResponse(s, kFlashShortTimeout, reply, 2)) != 0) return rc;
    if (reply[0] != SIFS_FLASH_CDB_FRAME) {
        VciFlushControlResponse(s);
        return kVciErrResponse;
    }
    return flash_result(reply);
}


// The casts keep tolower defined for bytes above 127, which may be negative as char.
bool same_text_nocase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // The loop stops at the first zero of either text, so abc against abcd compares a zero with d
    // and is unequal.
    return *a == *b;
}

}  // namespace

VciBootState* VciBoot() { return &g_boot; }

std::string VciFlashCdbName(const char* path) {
    char shorter[260];
    std::string name = file_short_name(path, shorter, sizeof shorter) ? std::string(shorter)
                                                                      : std::filesystem::path(path).filename().string();
    return name.substr(0, kSifsFlashNameMax);
}

// Everything is reset after the delete, so a second call is harmless, and an index_entry of -1
// keeps write_frame from looking for a memory frame that is gone. The flash cache switch and the
// cable fields stay.
void VciFreeDsoTable() {
    delete[] g_boot.dso;
    delete[] g_boot.index_frame;
    g_boot.dso = nullptr;
    g_boot.index_frame = nullptr;
    g_boot.dso_count = 0;
    g_boot.index_size = 0;
    g_boot.index_entry = -1;
}

void VciSetPrintHook(SlavePrintHookFn hook) { g_print_hook.store(hook); }

// Text longer than the buffer is cut. The finished text is passed on as an argument of %s, so a
// percent sign in it is not taken for a format.
void VciBootMessage(const char* format, ...) {
    char buf[kVciTraceBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    // Loaded once into a local, so a hook removed between the test and the call cannot lead to a
    // null call.
    if (SlavePrintHookFn hook = g_print_hook.load())
        hook("%s", buf);
    else
        VciTrace("%s", buf);
}

// Packs a and b into the request that the service needs and unpacks the reply, a 16-bit word
// followed by data. data is input for service 8 (4 bytes) and optional output for 6 (6 bytes), 7
// and 9 (2 bytes), 10 (a VciDeviceData) and 17 (80 bytes). Services 10, 11 and 17 return 0 instead
// of the word, and an unlisted service returns 0 without sending a command.
int SIVCIDeviceService(VciSlaveRecord* s, int service, int a, int b, void* data) {
    uint8_t req[8] = {static_cast<uint8_t>(service)};
    int n = 1;
    switch (service) {
    case 3: case 6: case 9: case 10: case 17: break;
    case 4: case 5: req[1] = static_cast<uint8_t>(a); n = 2; break;
    case 7:
        req[1] = static_cast<uint8_t>(a);
        req[2] = static_cast<uint8_t>(b);
        req[3] = static_cast<uint8_t>(b >> 8);
        n = 4;
        break;
    case 8:
        if (data == nullptr) return kVciErrParameter;
        std::memcpy(req + 1, data, 4);
        n = 5;
        break;
    case 11:
        // Both values go as 16 bits, low byte first; service 7 above sends a as a single byte
        // instead.
        req[1] = static_cast<uint8_t>(a), req[2] = static_cast<uint8_t>(a >> 8);
        req[3] = static_cast<uint8_t>(b), req[4] = static_cast<uint8_t>(b >> 8);
        n = 5;
        break;
    default: return 0;
    }
    uint8_t reply[kVciShortReply] = {};
    int length = sizeof reply;
    const char* hint = service == 17 ? "MONITORING_SERVICE_HINT" : "DEVICE_SERVICE_HINT";
    int rc = SIVCICommand(s, VCISVRCMD_DEVICE_SERVICE, req, n, reply, &length, false, hint);
    if (rc != 0) return rc;
    // SIVCICommand reports the full payload length even when it did not fit, so the count of
    // usable bytes is capped at the buffer.
    int got = std::min(length, static_cast<int>(sizeof reply));
    // A reply too short to hold what the service copies out is no answer.
    auto need = [&](int bytes) { return got >= bytes; };
    if (!need(2)) return kVciErrResponse;
    auto word = static_cast<int16_t>(get16(reply));
    switch (service) {
    case 6:
        if (!need(8)) return kVciErrResponse;
        if (data != nullptr) std::memcpy(data, reply + 2, 6);
        return word;
    case 7:
    case 9:
        if (!need(4)) return kVciErrResponse;
        if (data != nullptr) std::memcpy(data, reply + 2, 2);
        return word;
    case 10:
        if (!need(2 + static_cast<int>(sizeof(VciDeviceData)))) return kVciErrResponse;
        if (data != nullptr) std::memcpy(data, reply + 2, sizeof(VciDeviceData));
        return 0;
    case 11: return 0;
    case 17:
        if (!need(82)) return kVciErrResponse;
        if (data != nullptr) std::memcpy(data, reply + 2, 80);
        return 0;
    default: return word;
    }
}

int SIVCIVKLine(VciSlaveRecord* s, int line, uint16_t* out) {
    // With a global error the line is not asked; the configured voltage is handed out together
    // with the error.
    if (int16_t g = GlobalError()) {
        *out = s->connection->voltage_on_tcp_error;
        VciTrace("SIVCIVKLine, VoltageOnTCPError=%u\n", static_cast<unsigned>(*out));
        return g;
    }
    uint16_t mv = 0;
    // The b value 0x0200 puts 0 in the third request byte and 2 in the fourth, where VciSwitchLine
    // puts 1.
    int rc = SIVCIDeviceService(s, 7, line, 2 << 8, &mv);
    if (rc != 0) {
        *out = 0;
        return rc;
    }
    *out = mv;
    return 0;
}

int VciSwitchLine(VciSlaveRecord* s, int line, int pin) {
    uint16_t unused = 0;
    // Pin 17 gives 0x0111, so the request ends with the bytes 17 and 1. The reply's two data bytes
    // go into unused because no caller wants them.
    return SIVCIDeviceService(s, 7, line, (pin & 0xFF) | (1 << 8), &unused);
}

int VciSwitchLines(VciSlaveRecord* s, int pin, int option, int* status) {
    *status = 0;
    if (pin == kVciPinSpecial) {
        uint8_t args[4] = {1, 2, 16, 0};
        // The service may return a positive word; std::min turns that into 0 and keeps a negative
        // error.
        return std::min(SIVCIDeviceService(s, 8, 0, 0, args), 0);
    }
    if (option == 5) return std::min(VciSwitchLine(s, 1, pin), 0);
    int rc = VciSwitchLine(s, 2, 0);
    if (rc >= 0) rc = VciSwitchLine(s, 2, pin);
    if (rc < 0) return rc;
    // l_line_switched remembers what was done, so the extra switch goes out just on a change: the
    // first call with cable type 2 sends it, the next does not, and a call with another type sends
    // the reverse. The flag changes after the command has succeeded, so a failed switch is tried
    // again at the next call.
    if (g_boot.cable_type == 2) {
        if (!g_boot.l_line_switched) {
            VciBootMessage("\nSwitch LLine to pin 15\n");
            if ((rc = VciSwitchLine(s, 1, 17)) < 0) return rc;
            g_boot.l_line_switched = true;
        }
    } else if (g_boot.l_line_switched) {
        VciBootMessage("Disconnect LLine from pin 15\n");
        if ((rc = VciSwitchLine(s, 1, 0)) < 0) return rc;
        g_boot.l_line_switched = false;
    }
    // Bit 0x80 asks for a voltage check. A weak line is reported through *status as 2 while the
    // result stays 0, so the caller has to look at both.
    if ((option & 0x80) != 0) {
        uint16_t mv = 0;
        if ((rc = SIVCIVKLine(s, 2, &mv)) != 0) return rc;
        VciTrace("VKLine=%d\n", mv);
        *status = mv < kVciWeakLineMv ? 2 : 0;
    }
    return 0;
}

// With kMapB, pin 2 becomes 7 and pin 17 gives -1. With no map chosen the pin comes back
// unchanged, and the two special values pass before the range test because they are not connector
// pins.
int VciMapPin(int pin) {
    if (pin == kVciPinNone || pin == kVciPinSpecial) return pin;
    if (g_boot.pin_map == nullptr) return pin;
    if (pin < 1 || pin > g_boot.pin_map_size) return -1;
    return g_boot.pin_map[pin - 1];
}

void VciChoosePinMap(uint16_t cable_type, bool known) {
    // Cleared first, so that the map of an earlier cable does not stay when the type is unknown or
    // has no map; VciMapPin then passes pins through.
    g_boot.pin_map = nullptr;
    g_boot.pin_map_size = 0;
    if (!known) return;
    auto pick = [](const uint8_t* m, int n) { g_boot.pin_map = m, g_boot.pin_map_size = n; };
    switch (cable_type) {
    case 0: pick(kMapA, sizeof kMapA); break;
    case 1: case 16: case 81: case 82: pick(kMapB, sizeof kMapB); break;
    case 2: pick(kMapC, sizeof kMapC); break;
    case 3: pick(kMapD, sizeof kMapD); break;
    default: break;
    }
}

int SlaveCommand(VciSlaveRecord* s, int tx_length, uint8_t command, const uint8_t* tx, uint8_t* rx,
                 int capacity, int* rx_length) {
    if (rx_length != nullptr) *rx_length = 0;
    if (s == nullptr || tx_length < 0 || tx_length > 0xFFFF || (tx_length > 0 && tx == nullptr)) return kVciErrParameter;
    ++s->slave_commands;
    // What a reply that was given up on left behind belongs to no one.
    VciFlushControlResponse(s);
    SifsFrameHeader h{command, 0, static_cast<uint16_t>(tx_length)};
    VciPiece pieces[2] = {{&h, sizeof h}, {tx, tx_length}};
    if (int e = SIFSWriteCommand(s, pieces, tx_length > 0 ? 2 : 1)) {
        VciTrace("Error on command (%s)\n", vci::SlaveErrorText(e));
        return e;
    }
    uint8_t reply[4];
    int e = SIFSReadControlResponse(s, 0, reply, sizeof reply);
    // A reply that does not echo the command belongs to another (a late one given up on).
    if (e == 0 && reply[0] != command) {
        VciTrace("HELP, unexpected rsp tag %x for command %x\n", reply[0], command);
        VciFlushControlResponse(s);
        return kVciErrResponse;
    }
    if (e == 0) {
        int length = get16(reply + 2);
        if (length == 0) return reply[1];
        if (rx_length != nullptr) *rx_length = length;
        if (length > capacity || rx == nullptr) {
            VciTrace("HELP, unexpected rsp length %d\n", length);
            // The reply's data are read away, so that the next command reads its own reply.
            std::vector<uint8_t> sink(static_cast<size_t>(length));
            SIFSReadControlResponse(s, 0, sink.data(), length);
            return kVciErrResponse;
        }
        e = SIFSReadControlResponse(s, 0, rx, length);
        if (e == 0) return reply[1];
    }
    VciTrace("Error on response (%s)\n", vci::SlaveErrorText(e));
    return e;
}

namespace {

constexpr int kSlaveNothingYet = 1;  // a read found nothing, a write was not taken

// Brackets the command with the pacing calls. The counter is read again afterwards because
// SlaveCommand raises it, and the last argument tells the pacing whether this try came back empty.
// s is used before SlaveCommand tests it, so it must not be null.
int paced_command(VciSlaveRecord* s, int tx_length, uint8_t command, const uint8_t* tx, uint8_t* rx, int capacity,
                  int* rx_length) {
    idle_pace_before(&s->idle, command, s->slave_commands.load());
    int r = SlaveCommand(s, tx_length, command, tx, rx, capacity, rx_length);
    idle_pace_after(&s->idle, command, s->slave_commands.load(), r == kSlaveNothingYet);
    return r;
}

}  // namespace

// No receive buffer is given, so a reply that carries data is read away and ends as
// kVciErrResponse. A result of 1 means the data was not taken.
int VciSlaveWrite(VciSlaveRecord* s, const uint8_t* data, int length) {
    return paced_command(s, length, SIFS_WRITE_DATA, data, nullptr, 0, nullptr);
}

int VciSlaveRead(VciSlaveRecord* s, uint8_t* buffer, int length) {
    if (length < 0 || length > 0xFFFF) return kVciErrParameter;
    // The wanted length goes low byte first: 300 is sent as 0x2C 0x01.
    const uint8_t wanted[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
    int got = 0;
    int r = paced_command(s, 2, SIFS_READ_DATA, wanted, buffer, length, &got);
    // A status of 0 promises exactly the wanted length; anything shorter would leave part of the
    // buffer unset. Other results are passed up as they are, including 1 for nothing to read yet.
    if (r == 0 && got != length) {
        VciTrace("HELP, unexpected rsp length %d\n", got);
        return kVciErrResponse;
    }
    return r;
}

int VciFlashFormat(VciSlaveRecord* s) {
    uint8_t req = SIFS_FLASH_FORMAT;
    int rc = simple_flash(s, &req, 1, kFlashLongTimeout);
    // Cleared whatever the result, as a format that failed may still have erased something. The
    // directory list is not touched and stays old until VciFlashReadDirectory runs.
    std::memset(s->flash_versions, 0, sizeof s->flash_versions);
    return rc;
}

// The request is the command, the name length with its zero, and the name: abc sends a 4 and four
// name bytes, 6 bytes in all.
int VciFlashDelete(VciSlaveRecord* s, const char* name) {
    uint8_t req[2 + kSifsFlashNameMax + 1] = {SIFS_FLASH_DELETE};
    char cut[kSifsFlashNameMax + 1];
    int n = flash_name(name, cut);
    req[1] = static_cast<uint8_t>(n);
    std::memcpy(req + 2, cut, static_cast<size_t>(n));
    return simple_flash(s, req, 2 + n, kFlashShortTimeout);
}

// Searches the list from the last VciFlashReadDirectory without asking the device. 0 means not
// found, or a stored version of 0; with duplicate names the last entry wins.
uint32_t VciFlashVersion(const VciSlaveRecord* s, const char* name) {
    uint32_t version = 0;
    for (int i = 0; i < s->flash_entries; ++i)
        if (same_text_nocase(s->flash_directory[i].name, name)) version = s->flash_directory[i].version;
    return version;
}

// Reads the reply head, then the entries, and swaps the new list in at the very end, so a failure
// keeps the old one. The old array is freed, so pointers into it must not be kept across this
// call.
int VciFlashReadDirectory(VciSlaveRecord* s) {
    uint8_t req = SIFS_FLASH_DIRECTORY;
    uint8_t head[4];
    VciPiece p{&req, 1};
    if (int rc = flash_exchange(s, &p, 1, head, 4, kFlashShortTimeout)) return rc;
    int count = get16(head + 2);
    // Every byte the reply names is read, also those of a partial entry, so that nothing is
    // left for the next reply.
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    if (count > 0) {
        if (int rc = SIFSReadControlResponse(s, kFlashShortTimeout, bytes.data(), count)) return rc;
    }
    // Checked after the data has been read, so that a refused command that still sent data leaves
    // none of it pending.
    if (int rc = flash_result(head)) return rc;
    // The division drops a partial entry at the end; its bytes were read above but are not used.
    int entries = count / static_cast<int>(sizeof(SifsFlashEntry));
    auto* dir = new (std::nothrow) SifsFlashEntry[entries > 0 ? entries : 1];
    if (dir == nullptr) return kVciErrNoMemory;
    if (entries > 0) std::memcpy(dir, bytes.data(), static_cast<size_t>(entries) * sizeof(SifsFlashEntry));
    for (int i = 0; i < entries; ++i) {
        // The texts come from the device and may fill their fields. A zero forced into the last
        // byte keeps later compares and prints inside the field.
        dir[i].name[sizeof dir[i].name - 1] = '\0';
        dir[i].type[sizeof dir[i].type - 1] = '\0';
    }
    delete[] s->flash_directory;
    s->flash_directory = dir;
    s->flash_entries = entries;
    return 0;
}

// The request holds the command, size, version, attribute, name length and name, followed by the
// data and one reply. The source has to deliver exactly size bytes from its current position,
// because the device has been told that size beforehand.
int VciFlashWrite(VciSlaveRecord* s, const char* name, uint32_t size, uint32_t version, uint8_t attribute,
                  const VciStreamSource* source, VciProgressFn progress) {
    uint8_t req[12 + kSifsFlashNameMax + 1] = {SIFS_FLASH_WRITE};
    put32(req + 1, size);
    put32(req + 5, version);
    req[9] = attribute;
    char cut[kSifsFlashNameMax + 1];
    int n = flash_name(name, cut);
    req[10] = static_cast<uint8_t>(n);
    std::memcpy(req + 11, cut, static_cast<size_t>(n));
    s->exports_active.store(0);
    VciFlushControlResponse(s);
    VciPiece p{req, 11 + n};
    if (int rc = SIFSWriteCommand(s, &p, 1)) return rc;
    // After a failure no reply is read here; whatever the device may still send is dropped by the
    // flush that opens the next command.
    if (int rc = send_data(s, source, nullptr, size, progress)) return rc;
    uint8_t reply[2];
    if (int rc = SIFSReadControlResponse(s, kFlashLongTimeout, reply, 2)) return rc;
    if (reply[0] != SIFS_FLASH_WRITE) {
        VciFlushControlResponse(s);
        return kVciErrResponse;
    }
    return flash_result(reply);
}

int VciFlashIntegrity(VciSlaveRecord* s) {
    uint8_t req = SIFS_FLASH_INTEGRITY;
    return simple_flash(s, &req, 1, kFlashLongTimeout);
}

// The reply carries two 32-bit values behind the command byte and the status, at offsets 2 and 6.
// Either pointer may be null, and on failure neither target is written.
int VciFlashInfo(VciSlaveRecord* s, uint32_t* first, uint32_t* free_bytes) {
    uint8_t req = SIFS_FLASH_INFO;
    uint8_t reply[kSifsFlashInfoReply];
    VciPiece p{&req, 1};
    if (int rc = flash_exchange(s, &p, 1, reply, sizeof reply, kFlashShortTimeout)) return rc;
    if (int rc = flash_result(reply)) return rc;
    if (first != nullptr) *first = get32(reply + 2);
    if (free_bytes != nullptr) *free_bytes = get32(reply + 6);
    return 0;
}

// Deletes files in directory order until enough is free. With 50000 needed and 30000, then 60000
// free after two deletions, it stops at the second. The free space is asked after a deletion, not
// before, so call this when room is known to be short. -703 means that no deletable file was left.
int VciFlashMakeRoom(VciSlaveRecord* s, uint32_t needed) {
    if (int rc = VciFlashReadDirectory(s)) return rc;
    for (int i = 0; i < s->flash_entries; ++i) {
        SifsFlashEntry& e = s->flash_directory[i];
        // Entries with the keep attribute survive, even when that leaves too little room.
        if (e.name[0] == '\0' || (e.attribute & kFlashAttrKeep) != 0) continue;
        if (int rc = VciFlashDelete(s, e.name)) return rc;
        // The list is kept in step with the flash without reading it again, so VciFlashVersion no
        // longer finds the deleted file.
        e.name[0] = '\0';
        uint32_t free_bytes = 0;
        if (int rc = VciFlashInfo(s, nullptr, &free_bytes)) return rc;
        if (free_bytes >= needed) return 0;
    }
    return -703;
}

// Prints what g_boot.device already holds, so that has to be filled first; just the cable type is
// asked from the device, and its result is the one returned.
int PrintDeviceInfo(VciSlaveRecord* s) {
    const VciDeviceData& d = g_boot.device;
    // One byte longer than the field and zeroed, so a name that fills user_name still ends.
    char user[sizeof d.user_name + 1] = {};
    std::memcpy(user, d.user_name, sizeof d.user_name);
    VciBootMessage("Ventrosil Information:\n");
    VciBootMessage("  UserName:             %s\n", user);
    VciBootMessage("  UserAuthentification: %i\n", d.user_authentication);
    VciBootMessage("  UserClassification:   %i\n", d.user_classification);
    VciBootMessage("  SerialNumber:         %.6x\n", d.serial_number);
    VciBootMessage("  AuthorizationLevel:   %i\n", d.authorisation_level);
    VciBootMessage("  BrekName:             %c\n", d.hardware_part != 0 ? d.hardware_part : ' ');
    VciBootMessage("  HardwareID:           %.6i\n", static_cast<int>(d.hardware_id));
    VciBootMessage("  HardwareDate:         %.6i\n", static_cast<int>(d.hardware_date));
    uint16_t cable = 0;
    int rc = SIVCIDeviceService(s, 9, 0, 0, &cable);
    if (rc != 0) {
        VciBootMessage("  CableType could not be read (%s)\n", vci::SlaveErrorText(rc));
    } else {
        // Stored on success alone; after a failed read the previous type stays and is the one
        // traced below.
        g_boot.cable_type = cable;
        VciBootMessage("  CableType:            %d\n", cable);
    }
    VciTrace("CableType=%d\n", g_boot.cable_type);
    return rc;
}

namespace {

// Reads the DSO table; *fault and why->count, why->fault_entry say what stopped it.
int read_dso_table(const char* cdb_path, CdbFlashFault* fault, CdbFlashList* why) {
    FILE* f = cdb_path != nullptr ? std::fopen(cdb_path, "rb") : nullptr;
    *fault = CdbFlashFault::Open;
    if (f == nullptr) return kVciErrNoCdb;
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);
    long size = file_size(f);
    uint8_t head[kCdbHeaderSize];
    *fault = CdbFlashFault::Header;
    if (size < 0 || read_file_at(f, kCdbPreamble, head, sizeof head) != 0) return kVciErrNoCdb;
    uint32_t table = get32(head + kCdbDsoTableField);
    uint16_t count = get16(head + kCdbDsoCountField);
    why->count = count;
    uint64_t table_end = static_cast<uint64_t>(table) + kCdbPreamble + static_cast<uint64_t>(count) * sizeof(VciDsoEntry);
    *fault = CdbFlashFault::TableOutside;
    if (table_end > static_cast<uint64_t>(size)) return kVciErrNoCdb;
    *fault = CdbFlashFault::NoMemory;
    auto* dso = new (std::nothrow) VciDsoEntry[count > 0 ? count : 1];
    if (dso == nullptr) return kVciErrCdbMemory;
    *fault = CdbFlashFault::TableRead;
    if (count > 0 && read_file_at(f, table + kCdbPreamble, reinterpret_cast<uint8_t*>(dso),
                                  count * static_cast<uint32_t>(sizeof(VciDsoEntry))) != 0) {
        delete[] dso;
        return kVciErrNoCdb;
    }
    // A frame that reaches beyond the file is no frame: it is never loaded or written.
    for (int i = 0; i < count; ++i)
        if (static_cast<uint64_t>(dso[i].position) + dso[i].size > static_cast<uint64_t>(size)) dso[i].size = 0;
    g_boot.dso = dso;
    g_boot.dso_count = count;
    g_boot.dso_check = get32(head + kCdbDsoCheckField);
    for (int i = 0; i < count; ++i) {
        if (dso[i].type != kDsoIndex) continue;
        why->fault_entry = i;
        *fault = CdbFlashFault::NoMemory;
        auto* frame = new (std::nothrow) uint8_t[dso[i].size > 0 ? dso[i].size : 1];
        if (frame == nullptr) return kVciErrCdbMemory;
        *fault = CdbFlashFault::MemoryRead;
        if (read_file_at(f, dso[i].position, frame, dso[i].size) != 0) {
            delete[] frame;
            return kVciErrNoCdb;
        }
        g_boot.index_frame = frame;
        g_boot.index_size = dso[i].size;
        g_boot.index_entry = i;
        *fault = CdbFlashFault::None;
        return 0;
    }
    *fault = CdbFlashFault::NoMemoryEntry;
    return kVciErrNoCdb;
}

}  // namespace

int VciReadDsoTable(const char* cdb_path) {
    if (g_boot.flash_cache == 0) return 0;
    VciFreeDsoTable();
    CdbFlashFault fault = CdbFlashFault::None;
    CdbFlashList why;
    int rc = read_dso_table(cdb_path, &fault, &why);
    // The flash cache (on by default) needs the CDB's flash list; the code alone does not say
    // what stopped it.
    if (rc != 0) {
        char text[128];
        CdbFlashFaultText(fault, why, text, sizeof text);
        VciTrace("Flash CDB: %s %s\n", cdb_path != nullptr ? cdb_path : "(no CDB file)", text);
    }
    return rc;
}

int UpdateFlashCDB(VciSlaveRecord* s, slave_io* desc, int slave_index) {
    VciBootMessage("Loading CDB framework:\n");
    if (g_boot.flash_cache == 0) return 0;
    VciTrace("UpdateFlashCDB crc=%x, lng=%x\n", g_boot.dso_check, g_boot.dso_count);
    int rc = 0;
    if (int dir_rc = VciFlashReadDirectory(s)) {
        // What cannot be read cannot be taken as current: the flash cache stays off.
        VciBootMessage("Cannot read flash directory\n");
        rc = dir_rc;
    } else {
        const char* path = desc != nullptr ? desc->cdb_path : nullptr;
        std::error_code ec;
        if (path == nullptr || !std::filesystem::exists(path, ec)) {
            rc = kVciErrFile;
        } else {
            std::string name = VciFlashCdbName(path);
            bool current = false;
            for (int i = 0; i < s->flash_entries; ++i) {
                const SifsFlashEntry& e = s->flash_directory[i];
                if (i == 0) VciTrace("Flash directory:\n");
                VciTrace("  %s\n", e.name);
                if (same_text_nocase(e.name, name.c_str()) && std::strcmp(e.type, kFlashCdbType) == 0 &&
                    e.check == g_boot.dso_check)
                    current = true;
            }
            if (!current) {
                uint32_t total = 0;
                for (int i = 0; i < g_boot.dso_count; ++i)
                    if (g_boot.dso[i].type == kDsoInFile || g_boot.dso[i].type == kDsoIndex) total += g_boot.dso[i].size;
                // The low 32 bits of the file's last-write time, in the system's file time.
                uint64_t written = 0;
                auto stamp = static_cast<uint32_t>(file_write_time(path, &written) ? written : 0);
                uint8_t req[15 + kSifsFlashNameMax + 1] = {SIFS_FLASH_CDB_OPEN};
                put32(req + 1, total);
                put32(req + 5, stamp);
                put32(req + 9, g_boot.dso_check);
                req[13] = 0;
                char cut[kSifsFlashNameMax + 1];
                int n = flash_name(name.c_str(), cut);
                req[14] = static_cast<uint8_t>(n);
                std::memcpy(req + 15, cut, static_cast<size_t>(n));
                rc = simple_flash(s, req, 15 + n, kFlashShortTimeout);
                FILE* f = rc == 0 ? std::fopen(path, "rb") : nullptr;
                if (rc == 0 && f == nullptr) rc = kVciErrFile;
                for (int i = 0; rc == 0 && i < g_boot.dso_count; ++i) {
                    const VciDsoEntry& e = g_boot.dso[i];
                    if ((e.type == kDsoInFile || e.type == kDsoIndex) && e.size != 0) rc = write_frame(s, e, f);
                }
                if (f != nullptr) std::fclose(f);
            }
        }
    }
    VciTrace("UpdateFlashCDB STAT=%d\n", rc);
    if (rc != 0)
        g_boot.flash_cache = 0;
    else if (desc != nullptr && desc->firmware_loaded != nullptr)
        desc->firmware_loaded(slave_index);
    return 0;
}

int VciLoadDsoFrame(VciSlaveRecord* s, const char* cdb_path, int k) {
    VciBootMessage("Loading DSO frame:\n");
    if (g_boot.dso == nullptr || g_boot.index_frame == nullptr) return kVciErrNoFrame;
    // The index frame is a list of 32-bit frame ids, so an index_size of 40 allows k from 0 to 9.
    if (k < 0 || static_cast<uint32_t>(k) >= g_boot.index_size / 4) return kVciErrNoFrame;
    uint32_t id = get32(g_boot.index_frame + 4 * static_cast<uint32_t>(k));
    for (int i = 0; i < g_boot.dso_count; ++i) {
        VciDsoEntry& e = g_boot.dso[i];
        if (e.type != kDsoOnDemand || e.id != id || e.size == 0) continue;
        // Marked before the file is opened, so the same entry is not found as on-demand again,
        // even if the write fails. From now on UpdateFlashCDB counts and sends it with the regular
        // frames for as long as this table is loaded.
        e.type = kDsoInFile;
        FILE* f = cdb_path != nullptr ? std::fopen(cdb_path, "rb") : nullptr;
        if (f == nullptr) return kVciErrFile;
        int rc = write_frame(s, e, f);
        std::fclose(f);
        return rc;
    }
    return kVciErrNoFrame;
}
