#include "sim/brekd/model_backend.h"

#include <cstring>

#include "shared/slave_io.h"

namespace {

// Arguments of a control frame, read only as far as they arrived.
uint32_t arg_le(const uint8_t* args, size_t n, size_t at, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width && at + i < n; ++i) v |= static_cast<uint32_t>(args[at + i]) << (8 * i);
    return v;
}

int model_write(void* user, const uint8_t* data, size_t n) {
    auto* m = static_cast<BrekdSimModel*>(user);
    std::lock_guard<std::mutex> g(m->mu);
    m->model.FromMaster(data, n);
    return 1;
}

size_t model_read(void* user, size_t wanted, uint8_t* out, size_t cap) {
    auto* m = static_cast<BrekdSimModel*>(user);
    if (wanted == 0 || wanted > cap) return 0;
    std::lock_guard<std::mutex> g(m->mu);
    // All the bytes asked for, or none yet.
    return m->model.ToMaster(out, wanted) ? wanted : 0;
}

int model_control(void* user, uint8_t sub, const uint8_t* args, size_t n, uint8_t* out, size_t cap) {
    auto* m = static_cast<BrekdSimModel*>(user);
    if (!brekd_sim_control_known(sub)) return -1;
    size_t size = brekd_sim_control_reply_size(sub, args, n);
    if (size > cap) return -1;
    std::memset(out, 0, size);
    std::lock_guard<std::mutex> g(m->mu);
    switch (sub) {
        case 0x02: {
            intptr_t a[2] = {static_cast<intptr_t>(arg_le(args, n, 0, 2)), 0};
            m->model.Ioctl(SLAVE_FLUSH, a);
            break;
        }
        case 0x03: out[0] = m->ignition; break;
        case 0x08: {
            if (n < 3) return -1;
            uint32_t reply = 0;
            intptr_t a[2] = {reinterpret_cast<intptr_t>(args), reinterpret_cast<intptr_t>(&reply)};
            m->model.Ioctl(SLAVE_SET_MUX, a);
            out[0] = static_cast<uint8_t>(reply);
            break;
        }
        case 0x0F: {
            // A block of the model's output; what it does not have yet is not sent.
            if (!m->model.ToMaster(out, size)) return -1;
            break;
        }
        case 0x10: {
            intptr_t a[2] = {static_cast<intptr_t>(arg_le(args, n, 0, 4)), 0};
            m->model.Ioctl(SI_IOCTL_35, a);
            break;
        }
        case 0x20: out[0] = m->cable; break;
        default: break;
    }
    return static_cast<int>(size);
}

void model_reset(void* user) {
    auto* m = static_cast<BrekdSimModel*>(user);
    std::lock_guard<std::mutex> g(m->mu);
    m->model.Restart();
}

}  // namespace

namespace {

// A DSO the monitor loaded puts its ECU's tables into the model's flash cache.
void model_dso_loaded(void* user, uint32_t target) {
    auto* m = static_cast<BrekdSimModel*>(user);
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->dso_ecus.find(target);
    if (it == m->dso_ecus.end()) return;
    intptr_t args[1] = {it->second};
    m->model.Ioctl(SLAVE_DSO_LOAD, args);
}

}  // namespace

BrekdSimBackend brekd_sim_model_backend(BrekdSimModel* m) {
    return BrekdSimBackend{m, model_write, model_read, model_control, model_dso_loaded, model_reset};
}
