// libFuzzer target: the Ventrosil control exchange and the chunked stream fed from a mutated
// peer. The peer's reply bytes wait on a loopback connection before the exchange starts; the
// driver reads headers, stale replies, payloads and discards from them on the virtual clock.
// Input: byte 0 the exchange (bits 0-1: version, device service, stream, keepalive; bit 2
// AbortOnTCPError; bit 3 low-VBatt reporting), byte 1 the driver's sequence number, then the
// peer's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/seams_control.h"
#include "platform/socket.h"

namespace {

constexpr uint32_t kAddress = (127u << 24) | (61u << 16) | (29u << 8) | 7u;
Socket g_peer = kNoSocket;
VciLocateSettings g_settings{};
VciToolkitRecord g_toolkit{};
VciConnection g_con{};
VciSlaveRecord g_slave{};
std::string g_file;

// What the driver sent, and what it left unread, goes.
void drain(Socket s) {
    uint8_t sink[4096];
    while (socket_wait(s, false, 0) == 1)
        if (socket_recv(s, sink, sizeof sink) <= 0) break;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Socket listener = kNoSocket;
    uint16_t port = 0;
    for (uint16_t p = 47100; p < 47200 && listener == kNoSocket; ++p) {
        listener = socket_listen(kAddress, p);
        port = p;
    }
    if (listener == kNoSocket) std::abort();
    g_settings.receive_timeout_ms = 40;
    g_toolkit.settings = &g_settings;
    g_con.server_address = kAddress;
    g_con.control_port = port;
    g_slave.connection = &g_con;
    g_slave.toolkit = &g_toolkit;
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(20);
    VciSocketLogonReset(g_settings.receive_timeout_ms);
    if (IPConnect(&g_slave, true) != 0) std::abort();
    g_peer = socket_accept(listener, 1000);
    if (g_peer == kNoSocket) std::abort();
    socket_close(listener);
    g_file = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") + "/qorn-vci-reply-" +
             std::to_string(std::random_device{}());
    if (std::FILE* f = std::fopen(g_file.c_str(), "wb")) {
        std::vector<uint8_t> bytes(25000, 0x33);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::atexit([] { std::remove(g_file.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 3000) return 0;
    SetGlobalError(0);
    g_slave.permanent_error.store(0);
    g_slave.power_down.store(0);
    VciSetAbortOnTCPError((data[0] >> 2) & 1);
    g_settings.report_error_on_low_vbatt = (data[0] >> 3) & 1;
    VciSocket()->sequence = data[1];
    drain(VciSocket()->control);
    for (size_t at = 2; at < size;) {
        int w = socket_send(g_peer, data + at, size - at);
        if (w <= 0) break;
        at += static_cast<size_t>(w);
    }
    uint8_t rx[kVciShortReply];
    int length = sizeof rx;
    switch (data[0] & 3) {
        case 0:
            SIVCICommand(&g_slave, VCISVRCMD_VERSION, nullptr, 0, rx, &length, false, "FUZZ_HINT");
            break;
        case 1: {
            const uint8_t service[3] = {11, 1, 0};
            length = 4;
            SIVCIControlDialog(rx, &length, &g_slave, VCISVRCMD_DEVICE_SERVICE, service, 3, nullptr, false, "FUZZ");
            break;
        }
        case 2: SIVCITransferStream(g_file.c_str(), nullptr, &g_slave, "target.bin", VCISVRCMD_MONITOR_DEBUG); break;
        default: SIVCIKeepAlive(&g_slave); break;
    }
    if (length < 0) __builtin_trap();
    uint16_t v = 0;
    SIVCIVBatt(&g_slave, &v);
    drain(VciSocket()->control);
    drain(g_peer);
    return 0;
}
