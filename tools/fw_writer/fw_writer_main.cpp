// qorn_fw_writer [--gpd] [--prefix FILE] [--boot-images] OUT [NAME=FILE[:VERSION] ...]
// Writes a firmware container holding each FILE as the image NAME: a plain image, or with a
// VERSION (major * 100 + minor) an image with an extended header. --boot-images adds the
// images of the BrekD boot; --prefix puts FILE's bytes first (a CDB file then carries the
// container after its image, in the trailer form).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/fw_writer/fw_writer.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qorn_fw_writer [--gpd] [--prefix FILE] [--boot-images] OUT [NAME=FILE[:VERSION] ...]\n");
    return 2;
}

bool add_image(fw::Container& c, const std::string& arg) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    fw::Image img;
    img.name = arg.substr(0, eq);
    std::string path = arg.substr(eq + 1);
    size_t colon = path.rfind(':');
    if (colon != std::string::npos) {
        char* end = nullptr;
        unsigned long v = std::strtoul(path.c_str() + colon + 1, &end, 10);
        if (end == nullptr || *end != '\0' || v > 0xFFFF) return false;
        img.extended = true;
        img.version = static_cast<uint16_t>(v);
        path.resize(colon);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    img.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    c.images.push_back(std::move(img));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fw::Container c;
    int i = 1;
    bool any = false;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--gpd") == 0) {
            c.form = fw::Form::Gpd;
        } else if (std::strcmp(argv[i], "--boot-images") == 0) {
            for (fw::Image& img : fw::brekd_boot_images()) c.images.push_back(std::move(img));
            any = true;
        } else if (std::strcmp(argv[i], "--prefix") == 0 && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "qorn_fw_writer: cannot read %s\n", argv[i]);
                return 1;
            }
            c.prefix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else {
            return usage();
        }
    }
    if (argc - i < (any ? 1 : 2)) return usage();
    std::string out = argv[i++];
    for (; i < argc; ++i) {
        if (!add_image(c, argv[i])) {
            std::fprintf(stderr, "qorn_fw_writer: cannot take %s\n", argv[i]);
            return 1;
        }
    }
    if (!fw::write_file(out, fw::build(c))) {
        std::fprintf(stderr, "qorn_fw_writer: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
