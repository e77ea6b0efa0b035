#include "platform/device.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/common/device_registry.h"
#include "platform/seams.h"
#include "platform/thread.h"

using namespace devreg;

namespace {

constexpr int kRemoteTimeoutMs = 5000;      // a device process that stops answering fails the call

// One window as a handle sees it. With own false the address is the window's own mapping in this
// process, which the window unmaps when it is destroyed.
struct Mapping {
    intptr_t address;
    size_t size;
    bool own;  // mapped by us (remote window), unmapped on release
};

struct DeviceClient {
    DeviceEntry* entry;  // in-process device; null for a remote one
    uint32_t generation; // the registration the handle was opened on
    int fd;              // remote device; -1 for an in-process one
    std::vector<Mapping> maps;
};

// The caller starts with kOpen or kControl. While a control runs the device may send kRead,
// kWrite, kMap or kUnmap, answered by kData for a read, kAddr for a map and kAck for the other
// two; kDone ends the control. Both processes must agree on these numbers, so their order matters.
enum WireType : uint32_t { kOpen = 1, kControl, kRead, kWrite, kMap, kUnmap, kDone, kAck, kData, kAddr };

#pragma pack(push, 1)
// One head serves all messages, so fields change meaning with the type. In kOpen, ok carries the
// shared flag; in replies it means success. In kControl, extra is the size of the output buffer;
// in kDone it is the byte count the device reported.
struct WireHead {
    uint32_t type;
    uint32_t code;
    uint64_t address;
    uint64_t length;
    uint32_t ok;
    uint32_t extra;
};
#pragma pack(pop)
static_assert(sizeof(WireHead) == 32);

}  // namespace

// The descriptor stays open beside the mapping because each remote map request passes it to the
// caller.
struct DeviceWindow {
    int fd;
    uint8_t* data;
    size_t size;
};

struct DeviceCall {
    // In process: the caller's spans and handle. Remote: the connection to the caller.
    const DeviceSpan* spans;
    // Spans and client are filled for in-process calls only; a remote call leaves them empty and
    // sets fd, and the device_call functions pick their route by fd being negative or not.
    int span_count;
    DeviceClient* client;
    int fd;
};

namespace {

// ---- wire helpers ----

bool send_msg(int fd, const WireHead& h, const void* payload, size_t n, int pass_fd = -1) {
    // iovec has no const form; sendmsg only reads these buffers.
    iovec iov[2] = {{const_cast<WireHead*>(&h), sizeof h}, {const_cast<void*>(payload), n}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n > 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    // SCM_RIGHTS gives the receiver its own duplicate of the descriptor, so the sender still owns
    // and must close pass_fd.
    if (pass_fd >= 0) {
        std::memset(control, 0, sizeof control);
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    // The sockets are SOCK_SEQPACKET, so head and payload travel as one record and a partial count
    // means failure. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that
    // could end the process.
    return sendmsg(fd, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof h + n);
}

// One message: its head, up to kMaxPayload payload bytes, and a passed descriptor (or -1).
bool recv_msg(int fd, WireHead* h, std::vector<uint8_t>* payload, int* got_fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    // Room for the largest legal message; a longer record is cut by the kernel and flagged
    // MSG_TRUNC, which is rejected below.
    payload->resize(sizeof(WireHead) + kMaxPayload);
    iovec iov{payload->data(), payload->size()};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    if (got_fd != nullptr) *got_fd = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
            // Ownership of the descriptor moves to the caller here. A caller that passed no got_fd
            // expects none, so it is closed at once rather than leaked.
            if (got_fd != nullptr) *got_fd = passed;
            else close(passed);
        }
    }
    // A closed connection gives 0 and an error gives -1, so both fall under the 32-byte head and
    // end here too.
    if (n < static_cast<ssize_t>(sizeof(WireHead)) || (m.msg_flags & MSG_TRUNC) != 0) {
        if (got_fd != nullptr && *got_fd >= 0) close(*got_fd);
        return false;
    }
    std::memcpy(h, payload->data(), sizeof *h);
    payload->erase(payload->begin(), payload->begin() + sizeof(WireHead));
    // The buffer still has its full receive size, so it is cut to what arrived: a record of 40
    // bytes leaves a payload of 8.
    payload->resize(static_cast<size_t>(n) - sizeof(WireHead));
    return true;
}

bool socket_path(const char* key, sockaddr_un* a) {
    const char* dir = std::getenv("QORN_DEVICE_DIR");
    if (dir == nullptr || *dir == '\0') return false;
    std::memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    int n = std::snprintf(a->sun_path, sizeof a->sun_path, "%s/%s", dir, key);
    // snprintf returns the length it wanted to write, so a result equal to the array size already
    // means the path was cut.
    return n > 0 && static_cast<size_t>(n) < sizeof a->sun_path;
}

void release_mapping(const Mapping& m) {
    if (m.own) munmap(reinterpret_cast<void*>(m.address), m.size);
}

// Answers the device's requests for caller memory and windows until it reports the control done.
bool remote_control(DeviceClient* c, uint32_t code, const void* in, uint32_t in_length, void* out,
                    uint32_t out_length, uint32_t* returned, const DeviceSpan* spans, int span_count) {
    if (in_length > kMaxPayload || out_length > kMaxPayload) return false;
    // From here the two sides take strict turns: each device request gets one reply before the
    // next receive, and kDone gets none.
    WireHead h{kControl, code, 0, in_length, 0, out_length};
    if (!send_msg(c->fd, h, in, in_length)) return false;
    std::vector<uint8_t> payload;
    for (;;) {
        int passed = -1;
        if (!recv_msg(c->fd, &h, &payload, &passed, kRemoteTimeoutMs)) return false;
        WireHead reply{kAck, 0, 0, 0, 0, 0};
        std::vector<uint8_t> data;
        switch (h.type) {
            case kRead: {
                // The address is a number in this process, sent back by the device, so it is
                // checked against the spans of this very call before it is touched. On a miss ok
                // stays 0 and the device sees a failed read, while the control goes on.
                const DeviceSpan* s = span_for(spans, span_count, static_cast<intptr_t>(h.address), h.length);
                if (s != nullptr && h.length <= kMaxPayload) {
                    data.assign(reinterpret_cast<uint8_t*>(h.address), reinterpret_cast<uint8_t*>(h.address) + h.length);
                    reply.ok = 1;
                }
                reply.type = kData;
                break;
            }
            case kWrite: {
                // The range checked is the payload that really arrived, not the length the head
                // states, because that is what gets copied.
                const DeviceSpan* s = span_for(spans, span_count, static_cast<intptr_t>(h.address), payload.size());
                if (s != nullptr) {
                    if (!payload.empty()) std::memcpy(reinterpret_cast<void*>(h.address), payload.data(), payload.size());
                    reply.ok = 1;
                }
                break;
            }
            case kMap: {
                reply.type = kAddr;
                // A window needs a descriptor and a size from 1 byte to 64 MiB; anything else is
                // answered with address 0, which the device reads as failure.
                if (passed >= 0 && h.length > 0 && h.length <= (64u << 20)) {
                    void* p = mmap(nullptr, h.length, PROT_READ | PROT_WRITE, MAP_SHARED, passed, 0);
                    if (p != MAP_FAILED) {
                        // Recorded on the handle, not on the call, so the window stays mapped
                        // after this control until kUnmap or device_close releases it.
                        c->maps.push_back({reinterpret_cast<intptr_t>(p), h.length, true});
                        reply.address = reinterpret_cast<uintptr_t>(p);
                    }
                }
                break;
            }
            case kUnmap:
                // Only addresses this handle recorded can be unmapped; an unknown one leaves ok at
                // 0.
                for (size_t i = 0; i < c->maps.size(); ++i) {
                    if (c->maps[i].address == static_cast<intptr_t>(h.address)) {
                        release_mapping(c->maps[i]);
                        c->maps.erase(c->maps.begin() + static_cast<long>(i));
                        reply.ok = 1;
                        break;
                    }
                }
                break;
            case kDone:
                if (passed >= 0) close(passed);
                if (out_length > 0 && !payload.empty())
                    std::memcpy(out, payload.data(), payload.size() < out_length ? payload.size() : out_length);
                // The count is clamped to the buffer: a device that reports 100 bytes for a
                // 64-byte buffer yields 64.
                if (returned != nullptr) *returned = h.extra <= out_length ? h.extra : out_length;
                return h.ok != 0;
            default:
                if (passed >= 0) close(passed);
                return false;
        }
        // The mapping made for kMap keeps the memory alive on its own, so the descriptor can go;
        // one sent with another request is dropped here as well.
        if (passed >= 0) close(passed);
        if (!send_msg(c->fd, reply, data.data(), data.size())) return false;
    }
}

DeviceHandle remote_open(const char* key, bool shared) {
    sockaddr_un a;
    if (!socket_path(key, &a)) return kNoDevice;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNoDevice;
    WireHead h{kOpen, 0, 0, 0, shared ? 1u : 0u, 0};
    std::vector<uint8_t> payload;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_msg(fd, h, nullptr, 0) ||
        !recv_msg(fd, &h, &payload, nullptr, kRemoteTimeoutMs) || h.type != kAck || h.ok == 0) {
        close(fd);
        return kNoDevice;
    }
    auto* c = new (std::nothrow) DeviceClient{nullptr, 0, fd, {}};
    if (c == nullptr) close(fd);
    return reinterpret_cast<DeviceHandle>(c);
}

}  // namespace

// ---- caller side ----

DeviceHandle device_open(const char* name, bool shared) {
    char key[kNameCap];
    if (!device_key(name, key)) return kNoDevice;
    if (DeviceRegistry* r = registry()) {
        std::lock_guard<std::mutex> g(r->lock);
        if (DeviceEntry* e = find_entry(r, key); e != nullptr && e->control != nullptr) {
            uint32_t generation = 0;
            if (!take_open(e, shared, &generation)) return kNoDevice;
            auto* c = new (std::nothrow) DeviceClient{e, generation, -1, {}};
            if (c == nullptr) give_open(e, generation);
            return reinterpret_cast<DeviceHandle>(c);
        }
    }
    return remote_open(key, shared);
}

bool device_control(DeviceHandle h, uint32_t code, const void* in, uint32_t in_length, void* out,
                    uint32_t out_length, uint32_t* returned, const DeviceSpan* spans, int span_count) {
    if (out != nullptr && out_length > 0) std::memset(out, 0, out_length);
    if (returned != nullptr) *returned = 0;
    auto* c = reinterpret_cast<DeviceClient*>(h);
    if (c == nullptr || (in == nullptr && in_length > 0) || (out == nullptr && out_length > 0)) return false;
    if (c->entry == nullptr)
        return remote_control(c, code, in, in_length, out, out_length, returned, spans, span_count);
    DeviceControlFn control;
    void* context;
    {
        std::lock_guard<std::mutex> g(registry()->lock);
        if (!handle_current(c->entry, c->generation)) return false;
        control = c->entry->control;
        context = c->entry->context;
    }
    DeviceCall call{spans, span_count, c, -1};
    uint32_t done = 0;
    bool ok = control(context, &call, code, static_cast<const uint8_t*>(in), in_length, static_cast<uint8_t*>(out),
                      out_length, &done);
    if (returned != nullptr) *returned = done <= out_length ? done : out_length;
    return ok;
}

void device_close(DeviceHandle h) {
    auto* c = reinterpret_cast<DeviceClient*>(h);
    if (c == nullptr) return;
    for (const Mapping& m : c->maps) release_mapping(m);
    if (c->entry != nullptr) {
        std::lock_guard<std::mutex> g(registry()->lock);
        give_open(c->entry, c->generation);
    }
    if (c->fd >= 0) close(c->fd);
    delete c;
}

// ---- device side ----

DeviceWindow* device_window_create(size_t size) {
    if (size == 0) return nullptr;
    int fd = memfd_create("qorn-device-window", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // The new memory file is empty; growing it supplies the zero bytes the window promises.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    // MAP_SHARED makes writes here visible to a caller that maps the same descriptor, and the
    // other way round.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* w = new (std::nothrow) DeviceWindow{fd, static_cast<uint8_t*>(p), size};
    if (w == nullptr) {
        munmap(p, size);
        close(fd);
    }
    return w;
}

void device_window_destroy(DeviceWindow* w) {
    if (w == nullptr) return;
    // In-process callers were given this very mapping, so they must be done with it by now. A
    // remote caller has its own mapping, which survives this.
    munmap(w->data, w->size);
    close(w->fd);
    delete w;
}

uint8_t* device_window_data(DeviceWindow* w) { return w != nullptr ? w->data : nullptr; }
size_t device_window_size(const DeviceWindow* w) { return w != nullptr ? w->size : 0; }

namespace {

// A request of the device to its remote caller, and the caller's answer.
bool remote_ask(int fd, const WireHead& h, const void* payload, size_t n, int pass_fd, WireHead* reply,
                std::vector<uint8_t>* data) {
    // The reply is taken to be the next message on the connection, so nothing else may be sent or
    // read there while a control runs.
    if (!send_msg(fd, h, payload, n, pass_fd)) return false;
    return recv_msg(fd, reply, data, nullptr, kRemoteTimeoutMs);
}

}  // namespace

bool device_call_read(DeviceCall* call, intptr_t address, void* to, size_t n) {
    if (call == nullptr || n > kMaxPayload) return false;
    // An empty range succeeds without a span check or a message, whatever the address.
    if (n == 0) return true;
    if (call->fd < 0) {
        if (span_for(call->spans, call->span_count, address, n) == nullptr) return false;
        std::memcpy(to, reinterpret_cast<const void*>(address), n);
        return true;
    }
    WireHead reply;
    std::vector<uint8_t> data;
    // A granted read must also bring exactly n bytes; a shorter or longer answer counts as failure
    // and leaves the target untouched.
    if (!remote_ask(call->fd, {kRead, 0, static_cast<uint64_t>(address), n, 0, 0}, nullptr, 0, -1, &reply, &data) ||
        reply.type != kData || reply.ok == 0 || data.size() != n)
        return false;
    std::memcpy(to, data.data(), n);
    return true;
}

bool device_call_write(DeviceCall* call, intptr_t address, const void* from, size_t n) {
    if (call == nullptr || n > kMaxPayload) return false;
    if (n == 0) return true;
    if (call->fd < 0) {
        if (span_for(call->spans, call->span_count, address, n) == nullptr) return false;
        std::memcpy(reinterpret_cast<void*>(address), from, n);
        return true;
    }
    WireHead reply;
    std::vector<uint8_t> data;
    return remote_ask(call->fd, {kWrite, 0, static_cast<uint64_t>(address), n, 0, 0}, from, n, -1, &reply, &data) &&
           reply.type == kAck && reply.ok != 0;
}

intptr_t device_call_map(DeviceCall* call, DeviceWindow* w) {
    if (call == nullptr || w == nullptr) return 0;
    if (call->fd < 0) {
        auto address = reinterpret_cast<intptr_t>(w->data);
        // In process both sides share one address space, so the window's own address serves. It is
        // recorded so that device_call_unmap can recognise it.
        call->client->maps.push_back({address, w->size, false});
        return address;
    }
    WireHead reply;
    std::vector<uint8_t> data;
    if (!remote_ask(call->fd, {kMap, 0, 0, w->size, 0, 0}, nullptr, 0, w->fd, &reply, &data) || reply.type != kAddr)
        return 0;
    return static_cast<intptr_t>(reply.address);
}

bool device_call_unmap(DeviceCall* call, intptr_t address) {
    if (call == nullptr) return false;
    if (call->fd < 0) {
        auto& maps = call->client->maps;
        for (size_t i = 0; i < maps.size(); ++i) {
            if (maps[i].address == address) {
                // Only the record goes: the memory belongs to the window and stays mapped until
                // device_window_destroy. If the same window was mapped twice, each unmap removes
                // one record.
                maps.erase(maps.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }
    WireHead reply;
    std::vector<uint8_t> data;
    return remote_ask(call->fd, {kUnmap, 0, static_cast<uint64_t>(address), 0, 0, 0}, nullptr, 0, -1, &reply, &data) &&
           reply.type == kAck && reply.ok != 0;
}

// ---- serving a device to other processes ----

struct DeviceServer {
    // Owned by device_serve and device_serve_stop; between them the loop thread uses it, so it
    // must outlive that thread.
    PlatformThread* thread;
    int listener;
    char key[kNameCap];
    sockaddr_un path;
};

namespace {

struct Peer {
    int fd;
    bool opened;
    uint32_t generation;  // the registration it opened
};

DeviceEntry* served_entry(const char* key) {
    DeviceRegistry* r = registry();
    // Takes the registry lock itself, so callers must not hold it. The entry lies in the
    // registry's fixed array, so the pointer still refers to valid storage after the lock is
    // released.
    std::lock_guard<std::mutex> g(r->lock);
    return find_entry(r, key);
}

// One message of a peer; false ends the connection.
bool serve_message(DeviceServer* s, Peer* p) {
    WireHead h;
    std::vector<uint8_t> payload;
    if (!recv_msg(p->fd, &h, &payload, nullptr, 0)) return false;
    DeviceEntry* e = served_entry(s->key);
    if (e == nullptr) return false;
    if (h.type == kOpen) {
        bool ok;
        {
            std::lock_guard<std::mutex> g(registry()->lock);
            ok = !p->opened && take_open(e, h.ok != 0, &p->generation);
        }
        p->opened = p->opened || ok;
        return send_msg(p->fd, {kAck, 0, 0, 0, ok ? 1u : 0u, 0}, nullptr, 0);
    }
    if (h.type != kControl || !p->opened || payload.size() != h.length || h.extra > kMaxPayload) return false;
    DeviceControlFn control;
    void* context;
    {
        std::lock_guard<std::mutex> g(registry()->lock);
        bool current = handle_current(e, p->generation);
        control = current ? e->control : nullptr;
        context = e->context;
    }
    std::vector<uint8_t> out(h.extra, 0);
    uint32_t done = 0;
    DeviceCall call{nullptr, 0, nullptr, p->fd};
    bool ok = control != nullptr && control(context, &call, h.code, payload.data(), static_cast<uint32_t>(payload.size()),
                                            out.data(), h.extra, &done);
    return send_msg(p->fd, {kDone, 0, 0, out.size(), ok ? 1u : 0u, done}, out.data(), out.size());
}

void drop_peer(std::vector<Peer>* peers, size_t i, const char* key) {
    if ((*peers)[i].opened) {
        if (DeviceEntry* e = served_entry(key)) {
            std::lock_guard<std::mutex> g(registry()->lock);
            give_open(e, (*peers)[i].generation);
        }
    }
    close((*peers)[i].fd);
    peers->erase(peers->begin() + static_cast<long>(i));
}

void serve_loop(PlatformThread* self, void* arg) {
    auto* s = static_cast<DeviceServer*>(arg);
    std::vector<Peer> peers;
    while (!thread_stop_requested(self)) {
        std::vector<pollfd> fds;
        fds.push_back({s->listener, POLLIN, 0});
        for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
        // Sleeps in the kernel until a caller speaks; the time-out only lets a stop be seen.
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        // Oldest peers first, so a caller's close is seen before its next open.
        for (size_t i = 1, p = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                ++p;
                continue;
            }
            if ((fds[i].revents & POLLIN) == 0 || !serve_message(s, &peers[p])) drop_peer(&peers, p, s->key);
            else ++p;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int fd = accept4(s->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) peers.push_back({fd, false, 0});
        }
    }
    while (!peers.empty()) drop_peer(&peers, peers.size() - 1, s->key);
}

}  // namespace

DeviceServer* device_serve(const char* name) {
    // The braces zero the object, so thread is null until thread_start succeeds; the clean-up
    // below relies on that.
    auto* s = new (std::nothrow) DeviceServer{};
    if (s == nullptr) return nullptr;
    if (!device_key(name, s->key) || !socket_path(s->key, &s->path)) {
        delete s;
        return nullptr;
    }
    // Bound under a temporary name and renamed once listening, so that a caller who sees the
    // socket never finds it refusing connections.
    sockaddr_un temp = s->path;
    size_t len = strlen(temp.sun_path);
    // Needs room for the added '~' and the terminator: in a 108-byte array a path of 106
    // characters fits and one of 107 is refused.
    if (len + 2 > sizeof temp.sun_path) {
        delete s;
        return nullptr;
    }
    temp.sun_path[len] = '~';
    temp.sun_path[len + 1] = '\0';
    // bind fails on a name that already exists, so a leftover from an earlier run has to go first.
    unlink(temp.sun_path);
    s->listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The order counts: listen comes before rename, and the thread starts last, when the structure
    // it reads is complete. rename also replaces an old socket file of the final name.
    if (s->listener < 0 || bind(s->listener, reinterpret_cast<sockaddr*>(&temp), sizeof temp) != 0 ||
        listen(s->listener, 8) != 0 || rename(temp.sun_path, s->path.sun_path) != 0 ||
        (s->thread = thread_start(serve_loop, s)) == nullptr) {
        if (s->listener >= 0) close(s->listener);
        unlink(temp.sun_path);
        if (s->thread == nullptr) unlink(s->path.sun_path);
        delete s;
        return nullptr;
    }
    return s;
}

void device_serve_stop(DeviceServer* s) {
    if (s == nullptr) return;
    // An idle loop notices the request when its 100 ms poll runs out; a control in progress has to
    // return first.
    thread_request_stop(s->thread);
    if (!thread_join(s->thread, 5000)) return;  // still running: leave it its state
    // The listener and the structure are released only after the join, since the loop thread uses
    // both until it ends.
    close(s->listener);
    unlink(s->path.sun_path);
    delete s;
}
