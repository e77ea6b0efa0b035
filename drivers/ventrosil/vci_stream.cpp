// SIVCITransferStream: a file or firmware entry to the multiplexer in chunks of 10000 bytes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"

namespace {

// A short read, whether from end of file or an error, fails: the length was fixed at opening and
// the stream was announced on it.
int file_read(void* context, uint8_t* out, uint32_t n) {
    return std::fread(out, 1, n, static_cast<FILE*>(context)) == n ? 0 : kVciErrFile;
}

void file_close(void* context) { std::fclose(static_cast<FILE*>(context)); }

int open_file(const char* path, VciStreamSource* out) {
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) return kVciErrFile;
    // Stays -1 when the seek to the end fails, so one test covers every failure. The upper limit
    // keeps the length positive when it is later cast to int.
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    if (size < 0 || size > 0x7FFFFFFFL || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return kVciErrFile;
    }
    *out = VciStreamSource{f, static_cast<uint32_t>(size), file_read, file_close};
    return 0;
}

// Closes the source on each return after a successful open. It is declared after the lock guard,
// so the source is closed before the lock is released.
struct SourceCloser {
    VciStreamSource* s;
    ~SourceCloser() {
        if (s->close != nullptr) s->close(s->context);
    }
};

// The result word that opens a reply; a reply too short to carry one is no answer.
int result_word(const uint8_t* reply, int length) {
    if (length < 2) return kVciErrResponse;
    uint16_t w = 0;
    std::memcpy(&w, reply, sizeof w);
    // The word is signed: 0xFD44 becomes -700.
    return static_cast<int16_t>(w);
}

void engine_debug_log(VciSlaveRecord* slave, const uint8_t* reply, int length) {
    // The first two bytes are the result word; what follows is printed as hex, 16 bytes to a line,
    // so at most five lines.
    int n = std::min(length - 2, kVciEngineLogMax);
    if (n <= 0) return;
    std::string text = "OstrelEngine debug log:\r\n";
    // A full line takes 47 characters of hex and spaces, two for the line end and a terminator: 50
    // of the 52.
    char line[16 * 3 + 4];
    for (int i = 0; i < n; i += 16) {
        size_t pos = 0;
        for (int k = i; k < std::min(n, i + 16); ++k)
            pos += static_cast<size_t>(std::snprintf(line + pos, sizeof line - pos, k + 1 < i + 16 ? "%02x " : "%02x",
                                                     reply[2 + k]));
        std::snprintf(line + pos, sizeof line - pos, "\r\n");
        text += line;
    }
    VciTrace("%s", text.c_str());
    NetworkErrorLog(slave, kVciEngineLogCode, text.c_str(), nullptr);
}

// One message of the stream and its reply; 0, the exchange's error or a non-zero result word.
int stream_message(VciSlaveRecord* slave, uint8_t code, const uint8_t* msg, int length) {
    uint8_t reply[kVciShortReply];
    int reply_length = sizeof reply;
    int rc = SIVCICommand(slave, code, msg, length, reply, &reply_length, true, "STREAM_CODE_HINT");
    if (rc != 0) return rc;
    // Capped to the buffer, so parsing stays inside it whatever length came back.
    int filled = std::min(reply_length, static_cast<int>(sizeof reply));
    int word = result_word(reply, filled);
    if (word != 0) return word;
    if (code == VCISVRCMD_MONITOR_DEBUG && filled > 2) engine_debug_log(slave, reply, filled);
    return 0;
}

int stream_chunks(VciSlaveRecord* slave, uint8_t code, VciStreamSource& src, uint8_t* msg, bool first_flag,
                  bool progress) {
    uint32_t total = src.length;
    uint32_t sent = 0;
    int chunk_no = 0;
    // An empty source still sends one (empty) last chunk, and a length that is a multiple of
    // the chunk size marks its final full chunk as the last.
    do {
        // A source of 25000 bytes goes out as 10000, 10000 and 5000 with flags 1, 0 and 2; one of
        // 3000 bytes is a single chunk with flags 3. Each message is one byte longer than its
        // data, for the flags.
        uint32_t n = std::min<uint32_t>(total - sent, kVciStreamChunk);
        uint8_t flags = 0;
        if (chunk_no == 0 && first_flag) flags |= kVciStreamFirst;
        if (sent + n == total) flags |= kVciStreamLast;
        msg[0] = flags;
        if (n > 0) {
            if (int rc = src.read(src.context, msg + 1, n)) return rc;
        }
        sent += n;
        // Reported before the chunk is sent. The 64-bit product matters from about 43 MB on, where
        // 32 bits would overflow, and an empty source is skipped to avoid dividing by zero.
        if (progress && g_vci_hooks.progress != nullptr && total > 0)
            g_vci_hooks.progress(static_cast<int>(static_cast<uint64_t>(sent) * 100 / total));
        VciTrace("Issue chunk %d\n", static_cast<int>(n + 1));
        if (int rc = stream_message(slave, code, msg, static_cast<int>(n + 1))) return rc;
        ++chunk_no;
    } while (sent < total);
    return 0;
}

}  // namespace

int SIVCITransferStream(const char* container, const char* entry, VciSlaveRecord* slave, const char* target,
                        uint8_t code) {
    if (slave == nullptr || container == nullptr) return kVciErrParameter;
    size_t target_len = target != nullptr ? std::strlen(target) : 0;
    if (target_len + 2 > static_cast<size_t>(kVciStreamMessage)) return kVciErrParameter;
    std::unique_ptr<uint8_t[]> msg(new (std::nothrow) uint8_t[kVciStreamMessage]);
    if (!msg) return kVciErrNoMemory;
    VciSocketRecord* sock = VciSocketOf(slave);
    LockGuard guard(sock->lock);
    // A driver whose streams wait longer for each reply than its other exchanges.
    struct StreamTimeout {
        VciSocketRecord* sock;
        uint32_t kept;
        ~StreamTimeout() { sock->receive_timeout_ms = kept; }
    } timeout{sock, sock->receive_timeout_ms};
    if (uint32_t ms = VciConnectRulesInForce().stream_receive_timeout_ms) sock->receive_timeout_ms = ms;

    VciStreamSource src{};
    int rc = 0;
    if (entry != nullptr) {
        VciTrace("## Transfer code %s from %s\n", entry, container);
        rc = g_vci_hooks.open_entry != nullptr ? g_vci_hooks.open_entry(container, entry, &src) : kVciErrFirmwareEntry;
        if (rc != 0) return rc;
        VciTrace(".. lng=%d...\n", static_cast<int>(src.length));
    } else {
        VciTrace("## Transfer data %s to %s\n", container, target != nullptr ? target : "");
        if (open_file(container, &src) != 0) return kVciErrFile;
    }
    SourceCloser closer{&src};

    if (target != nullptr) {
        msg[0] = kVciStreamTargetTag;
        std::memcpy(msg.get() + 1, target, target_len + 1);
        if ((rc = stream_message(slave, code, msg.get(), static_cast<int>(target_len + 2))) != 0) return rc;
    }
    if ((rc = stream_chunks(slave, code, src, msg.get(), target == nullptr, entry != nullptr)) != 0) return rc;
    if (entry != nullptr && g_vci_hooks.progress != nullptr) g_vci_hooks.progress(100);
    VciTrace("...OK\n");
    return 0;
}
