#include "drivers/brekd/flash_cdb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/sio_link.h"
#include "drivers/brekd/sio_proto.h"
#include "platform/file_time.h"

namespace {

// Size of the stack buffer and of the largest data write: 1200 bytes go out as 500, 500 and 200.
constexpr size_t kFilePiece = 500;

// The loaded flash section, process-wide, in plain storage.
struct FlashSection {
    FlashCdbEntry* entries;
    uint16_t count;
    uint32_t crc;
    uint8_t* memory;        // data of the first memory entry
    int memory_entry;       // its index
    uint32_t memory_words;  // u32 words in it
    uint32_t progress_total;
    uint32_t loads;         // successful loads so far: tells a slave's DSO marks of an old section
};
FlashSection g_flash;

bool read_at(std::FILE* f, long at, void* out, size_t n) {
    return std::fseek(f, at, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

void fill_name(char* field, const char* name) {
    std::memset(field, 0, kMonNameField);
    size_t n = std::strlen(name);
    // A shorter name is padded with zeros; one that fills the field or exceeds it is cut and has
    // no terminator.
    std::memcpy(field, name, n < kMonNameField ? n : kMonNameField);
}

// The memory data of an entry: the loaded block for the first memory entry, else none.
const uint8_t* memory_of(const FlashCdbEntry* entries, const FlashCdbEntry* e) {
    // Compares addresses, not contents: the caller must pass the loaded table itself, since a copy
    // of it would find no memory block.
    if (g_flash.entries == entries && g_flash.memory != nullptr && e == entries + g_flash.memory_entry)
        return g_flash.memory;
    return nullptr;
}

int send_from_file(const MonTransferRecord* rec, std::FILE* file, uint32_t offset, uint32_t length) {
    if (file == nullptr || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return kMonErrFile;
    uint8_t buf[kFilePiece];
    for (uint32_t left = length; left > 0;) {
        size_t n = left < kFilePiece ? left : kFilePiece;
        if (std::fread(buf, 1, n, file) != n) return kMonErrFile;
        if (MonWriteBytes(rec, buf, n) != 0) return kMonErrTransport;
        left -= static_cast<uint32_t>(n);
    }
    return kMonOk;
}

int send_from_memory(const MonTransferRecord* rec, const uint8_t* data, uint32_t length) {
    for (uint32_t at = 0; at < length;) {
        uint32_t n = length - at < kFilePiece ? length - at : kFilePiece;
        if (MonWriteBytes(rec, data + at, n) != 0) return kMonErrTransport;
        at += n;
    }
    return kMonOk;
}

}  // namespace

void FlashCdbFree() {
    delete[] g_flash.entries;
    std::free(g_flash.memory);
    uint32_t loads = g_flash.loads;
    g_flash = FlashSection{};
    g_flash.loads = loads;
}

uint32_t FlashCdbProgressTotal() { return g_flash.progress_total; }

int LoadFlashCdbFile(const char* path) {
    std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    // A file that cannot be opened leaves the section loaded before.
    if (f != nullptr) FlashCdbFree();
    CdbFlashList list;
    CdbFlashFault fault = CdbFlashListRead(f, true, &list);
    uint8_t* data = nullptr;
    if (fault == CdbFlashFault::None) {
        const FlashCdbEntry& m = list.entries[list.memory_entry];
        data = static_cast<uint8_t*>(std::malloc(m.length == 0 ? 1 : m.length));
        if (data == nullptr) {
            fault = CdbFlashFault::NoMemory;
        } else if (m.length > 0 && !read_at(f, static_cast<long>(m.offset), data, m.length)) {
            fault = CdbFlashFault::MemoryRead;
            list.fault_entry = list.memory_entry;
        }
    }
    if (f != nullptr) std::fclose(f);
    if (fault != CdbFlashFault::None) {
        std::free(data);
        delete[] list.entries;
        // The flash cache (on unless the slave string says NOCACHE) needs the CDB's flash list:
        // the trace says what stopped it.
        char why[128];
        CdbFlashFaultText(fault, list, why, sizeof why);
        TraceWinPrintf("Flash CDB: %s %s\n", path != nullptr ? path : "(no CDB file)", why);
        return fault == CdbFlashFault::NoMemory ? kSioErrNoMemory : kFlashCdbErrFile;
    }
    uint64_t total = 0;
    for (uint16_t i = 0; i < list.count; ++i)
        if (list.entries[i].type == kCdbFlashFile || list.entries[i].type == kCdbFlashMemory)
            total += list.entries[i].length;
    g_flash.entries = list.entries;
    g_flash.count = list.count;
    g_flash.crc = list.crc;
    g_flash.progress_total = static_cast<uint32_t>(total);
    g_flash.memory = data;
    g_flash.memory_entry = list.memory_entry;
    g_flash.memory_words = list.entries[list.memory_entry].length / 4;
    ++g_flash.loads;
    return 0;
}

// Returns a pointer into path, valid only as long as path is. A name such as C:\a\b.cdb gives
// b.cdb, and a path ending in a separator gives an empty name.
const char* FlashCdbName(const char* path) {
    if (path == nullptr) return "";
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') name = p + 1;
    return name;
}

uint32_t FlashCdbFileStamp(const char* path) {
    LocalTime t{};
    if (!file_local_mtime(path, &t)) return 0;
    // Packs day, month and years since 1900 as decimal digits: 5 March 2024 gives ((5 * 100 + 3) *
    // 100 + 124) * 10000 = 504240000. Day 31 of month 12 in that year gives 3113240000, which
    // still fits 32 bits.
    return ((static_cast<uint32_t>(t.day) * 100 + static_cast<uint32_t>(t.month)) * 100 +
            static_cast<uint32_t>(t.year - 1900)) *
           10000u;
}

int MonSendFileEntries(const MonTransferRecord* rec, std::FILE* file, FlashCdbEntry* entries, uint16_t count) {
    uint16_t sent = 0;
    for (uint16_t i = 0; i < count; ++i)
        if (entries[i].type == kCdbFlashFile || entries[i].type == kCdbFlashMemory) ++sent;
    uint8_t n[2] = {static_cast<uint8_t>(sent), static_cast<uint8_t>(sent >> 8)};
    if (MonWriteBytes(rec, n, 2) != 0) return kMonErrTransport;
    for (uint16_t i = 0; i < count; ++i) {
        FlashCdbEntry& e = entries[i];
        if (e.type != kCdbFlashFile && e.type != kCdbFlashMemory) continue;
        if (rec->segment_hook != nullptr) {
            rec->segment_hook(static_cast<int>(e.length), 0, 0);
            rec->segment_hook(0, 0, 0);
        }
        uint8_t head[8];
        SioPut32(head, e.target);
        SioPut32(head + 4, e.length);
        if (MonWriteBytes(rec, head, sizeof head) != 0) return kMonErrTransport;
        int r = 0;
        const uint8_t* mem = e.type == kCdbFlashMemory ? memory_of(entries, &e) : nullptr;
        if (mem == nullptr) {
            // Memory entries other than the first have no loaded copy: they come from the file.
            TraceWinPrintf("BIN_LOAD_FILE %d=%lx\n", i, static_cast<unsigned long>(e.length));
            r = send_from_file(rec, file, e.offset, e.length);
        } else {
            TraceWinPrintf("BIN_LOAD_RAM %d=%lx\n", i, static_cast<unsigned long>(e.length));
            r = send_from_memory(rec, mem, e.length);
        }
        if (r != 0) return r;
        if (rec->progress != nullptr && rec->progress(e.length) == 0) return kMonErrAnswer;
    }
    return kMonOk;
}

int MonProgramFile(const MonTransferRecord* rec, uint16_t count, const char* path, const char* name, uint32_t stamp,
                   uint32_t crc, FlashCdbEntry* entries) {
    std::FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return kMonErrFile;
    MonFlashEntry e{};
    fill_name(e.name, name);
    e.type = kMonTypeFlashCdb;
    uint32_t length = 0;
    for (uint16_t i = 0; i < count; ++i) length += entries[i].length;
    e.length = length;
    e.version = stamp;
    e.check = crc;
    uint32_t t = (length / 65536 + 1) * 2000;
    uint8_t req[1 + sizeof e] = {kMonProgramFile};
    std::memcpy(req + 1, &e, sizeof e);
    int r = MonWriteBytes(rec, req, sizeof req);
    uint8_t answer[2] = {};
    if (r == 0) r = MonReadBytes(rec, t, answer, 2);
    if (r == 0) r = MonRefusal(SioLe16(answer));
    if (r == 0) r = MonSendFileEntries(rec, f, entries, count);
    uint8_t done = 0;
    if (r == 0) r = MonReadBytes(rec, t, &done, 1);
    if (r == 0 && done != 0) r = kMonErrRefused;
    std::fclose(f);
    return r;
}

int MonLoadNamedFile(const MonTransferRecord* rec, const char* name, const char* path, FlashCdbEntry* entry) {
    std::FILE* f = nullptr;
    if (path != nullptr) {
        f = std::fopen(path, "rb");
        if (f == nullptr) return kMonErrFile;
    }
    uint8_t req[1 + kMonNameField] = {kMonLoadNamedFile};
    fill_name(reinterpret_cast<char*>(req + 1), name);
    int r = MonWriteBytes(rec, req, sizeof req);
    uint8_t answer[2] = {};
    if (r == 0) r = MonReadBytes(rec, kMonAnswerMs, answer, 2);
    if (r == 0) r = MonRefusal(SioLe16(answer));
    if (r == 0) r = MonSendFileEntries(rec, f, entry, 1);
    uint8_t done = 0;
    if (r == 0) r = MonReadBytes(rec, kMonAnswerMs, &done, 1);
    if (r == 0 && done != 0) r = kMonErrRefused;
    if (f != nullptr) std::fclose(f);
    return r;
}

int SlaveDReadFlashDirectory(SioContext* ctx, const char* path, uint32_t crc, FlashCdbEntry* entries, uint16_t count) {
    MonTransferRecord rec = MonRecordFor(ctx);
    uint16_t n = 0;
    MonFlashEntry* dir = nullptr;
    bool read_ok = false;
    MonReadFlashDirectory(&n, &rec, &dir, &read_ok);
    // A directory that could not be read is a failure, not an empty flash.
    if (!read_ok) return MonResultToError(kMonErrTransport);
    const char* name = FlashCdbName(path);
    for (uint16_t i = 0; i < n; ++i) {
        // Type, name and CRC must all match. The same name with a different CRC is programmed
        // again.
        if (dir[i].type == kMonTypeFlashCdb && MonNameIs(dir[i], name) && dir[i].check == crc) {
            delete[] dir;
            return 0;
        }
    }
    if (BrekdProgressInstalled()) {
        rec.progress = SioProgressCdb;
        if (SioBootProgress(2, 0) == 0) {
            delete[] dir;
            return kSioErrNeedLoader;  // -5: the host stopped
        }
    }
    uint32_t stamp = FlashCdbFileStamp(path);
    BrekdPrint("Program %s:\n", name);
    int r = MonProgramFile(&rec, count, path, name, stamp, crc, entries);
    // Entered only when the slave reports no room. Each pass erases one stored or flash CDB entry
    // in directory order and tries again, so no more is erased than needed. If space never
    // suffices, kMonErrNoRoom remains the result.
    for (uint16_t i = 0; i < n && r == kMonErrNoRoom; ++i) {
        if (dir[i].type != kMonTypeStored && dir[i].type != kMonTypeFlashCdb) continue;
        if (MonEraseEntry(&rec, &dir[i]) != 0) {
            r = kMonErrTransport;
            break;
        }
        r = MonProgramFile(&rec, count, path, name, stamp, crc, entries);
    }
    delete[] dir;
    return MonResultToError(r);
}

int UpdateFlashCDB(slave_io* io, int slave_index) {
    BrekdHost* h = BrekdHostState();
    if (h->flash_cache == 0) return 0;
    SioSlot* slot = SioSlotFind(slave_index);
    SioContext* ctx = slot != nullptr ? slot->ctx : nullptr;
    if (ctx == nullptr) return BrekdToLibrary(kBrekdErrNotConnected);
    int r = SioControl(ctx, kSioCtlMonitorBegin);
    if (r < 0) return BrekdToLibrary(r);
    TraceWinPrintf("UpdateFlashCDB crc=%x, lng=%x\n", g_flash.crc, g_flash.count);
    int d = g_flash.entries != nullptr
                ? SlaveDReadFlashDirectory(ctx, io != nullptr ? io->cdb_path : nullptr, g_flash.crc, g_flash.entries,
                                           g_flash.count)
                : kFlashCdbErrFile;
    r = SioControl(ctx, kSioCtlMonitorEnd);
    if (r < 0) return BrekdToLibrary(r);
    if (d == 0) {
        if (io != nullptr && io->firmware_loaded != nullptr) io->firmware_loaded(slave_index);
    } else {
        h->flash_cache = 0;
    }
    return 0;
}

void FlashCdbForgetDsos(SioContext* ctx) {
    ctx->dsos_loaded.clear();
    ctx->dsos_section = g_flash.loads;
}

int SlaveDsoLoad(int slave_index, int dso, const char* path) {
    if (g_flash.entries == nullptr || g_flash.memory == nullptr) return kFlashCdbErrFile;
    // The DSO number indexes the words of the loaded memory entry.
    if (dso < 0 || static_cast<uint32_t>(dso) >= g_flash.memory_words) return kFlashCdbErrFile;
    SioSlot* slot = SioSlotFind(slave_index);
    SioContext* ctx = slot != nullptr ? slot->ctx : nullptr;
    if (ctx == nullptr) return BrekdToLibrary(kBrekdErrNotConnected);
    if (ctx->dsos_section != g_flash.loads) FlashCdbForgetDsos(ctx);
    // The first DSO entry of that target that this slave does not hold yet. Each slave keeps
    // its own marks, set once a load went through, so that another slave, or a failed load,
    // does not keep a DSO from a slave.
    uint32_t want = SioLe32(g_flash.memory + 4 * static_cast<size_t>(dso));
    int found = -1;
    for (uint16_t i = 0; i < g_flash.count && found < 0; ++i) {
        const FlashCdbEntry& e = g_flash.entries[i];
        bool held = std::find(ctx->dsos_loaded.begin(), ctx->dsos_loaded.end(), i) != ctx->dsos_loaded.end();
        if (e.type == kCdbFlashDso && e.target == want && e.length != 0 && !held) found = i;
    }
    if (found < 0) return kFlashCdbErrFile;
    // Sent from the file, as an entry of type 0.
    FlashCdbEntry entry = g_flash.entries[found];
    entry.type = kCdbFlashFile;
    int r = SioControl(ctx, kSioCtlMonitorBegin);
    if (r < 0) return BrekdToLibrary(r);
    const char* name = FlashCdbName(path);
    BrekdPrint("Program %s:\n", name);
    MonTransferRecord rec = MonRecordFor(ctx);
    int load = MonResultToError(MonLoadNamedFile(&rec, name, path, &entry));
    if (load == 0) {
        try {
            ctx->dsos_loaded.push_back(static_cast<uint16_t>(found));
        } catch (const std::bad_alloc&) {
            // Unmarked, the DSO is only loaded again at the next request.
        }
    }
    r = SioControl(ctx, kSioCtlMonitorEnd);
    if (r < 0) return BrekdToLibrary(r);
    return load < 0 ? BrekdToLibrary(load) : load;
}
