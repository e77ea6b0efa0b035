#include "sim/brekd/private_dir.h"

#include <random>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

fs::path sim_private_dir(const char* prefix) {
    std::error_code ec;
    std::random_device rd;
    for (int i = 0; i < 16; ++i) {
        fs::path d = fs::temp_directory_path(ec) / (prefix + std::to_string(rd()));
        if (fs::create_directory(d, ec)) {
            fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
            return d;
        }
    }
    return {};
}
