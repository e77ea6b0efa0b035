#include "platform/process.h"

#include "platform/common/process_os.h"

bool image_kill_selects(const ImageKill* kill, const ListedProcess& p, uint32_t self_pid) {
    if (kill == nullptr || kill->image[0] == '\0' || p.image == nullptr) return false;
    if (p.pid == 0 || p.pid == self_pid || p.ended) return false;
    return p.owner == kill->owner && process_os_same_image(p.image, kill->image);
}
