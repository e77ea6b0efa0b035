// qorn_fw_writer [--gpd] [--prefix FILE] [--boot-images] OUT [NAME=FILE[:VERSION] ...]
// Writes a firmware container holding each FILE as the image NAME: a plain image, or with a
// VERSION (major * 100 + minor) an image with an extended header. --boot-images adds the
// images of the BrekD boot; --prefix puts FILE's bytes first and keeps the images of FILE's own
// container (a CDB's firmware list). An image given here replaces any of the same name: one of
// the prefix's, a boot image, or one given before it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/cli/cli_args.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

constexpr char kProgram[] = "qorn_fw_writer";
constexpr char kUsage[] =
    "usage: qorn_fw_writer [--gpd] [--prefix FILE] [--boot-images] OUT [NAME=FILE[:VERSION] ...]\n"
    "Writes a firmware container holding each FILE as the image NAME: a plain image, or with a\n"
    "VERSION (major * 100 + minor, 0..65535, decimal or 0x) an image with an extended header.\n"
    "  --gpd          the container form of a firmware file\n"
    "  --prefix FILE  FILE's bytes first (a CDB file then carries the container after its image);\n"
    "                 the images of FILE's own container stay listed, unless one here has their name\n"
    "  --boot-images  the images of the BrekD boot (a NAME=FILE of the same name replaces one)\n"
    "  --help         this text\n";

bool add_image(fw::Container& c, const std::string& arg) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    fw::Image img;
    img.name = arg.substr(0, eq);
    std::string path = arg.substr(eq + 1);
    size_t colon = path.rfind(':');
    if (colon != std::string::npos) {
        long long v = 0;
        if (!cli_number(path.c_str() + colon + 1, 0, 0xFFFF, &v))
            cli_usage_error(kProgram, "bad version in '%s'", arg.c_str());
        img.extended = true;
        img.version = static_cast<uint16_t>(v);
        path.resize(colon);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    img.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // After --boot-images, or after an image given before it, the image of that name is this one.
    fw::put_replacing(c.images, std::move(img), [](const fw::Image& i) { return i.name; });
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    fw::Container c;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
            std::printf("%s", kUsage);
            return 0;
        }
        if (std::strcmp(argv[k], "--prefix") == 0) {
            ++k;
            continue;
        }
        if (argv[k][0] == '-' && std::strcmp(argv[k], "--gpd") != 0 && std::strcmp(argv[k], "--boot-images") != 0)
            cli_usage_error(kProgram, "unknown option %s", argv[k]);
    }
    int i = 1;
    bool any = false;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--gpd") == 0) {
            c.form = fw::Form::Gpd;
        } else if (std::strcmp(argv[i], "--boot-images") == 0) {
            for (fw::Image& img : fw::brekd_boot_images()) c.images.push_back(std::move(img));
            any = true;
        } else if (std::strcmp(argv[i], "--prefix") == 0) {
            if (i + 1 >= argc) cli_usage_error(kProgram, "--prefix needs a file");
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "qorn_fw_writer: cannot read %s\n", argv[i]);
                return 1;
            }
            c.prefix.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    if (argc - i < (any ? 1 : 2)) cli_usage_error(kProgram, "needs an output file and at least one NAME=FILE");
    std::string out = argv[i++];
    for (; i < argc; ++i) {
        if (std::strchr(argv[i], '=') == nullptr || argv[i][0] == '=')
            cli_usage_error(kProgram, "'%s' is not NAME=FILE[:VERSION]", argv[i]);
        if (!add_image(c, argv[i])) {
            std::fprintf(stderr, "qorn_fw_writer: cannot read the file of %s\n", argv[i]);
            return 1;
        }
    }
    // The prefix's own firmware list stays: its images stay where they are, listed beside the new
    // ones (a new image of the same name wins).
    std::vector<std::pair<std::string, uint32_t>> kept;
    if (c.form == fw::Form::Trailer && fw::trailer_entries(c.prefix, &kept))
        for (auto& [name, offset] : kept) {
            bool replaced = false;
            for (const fw::Image& img : c.images) replaced = replaced || img.name == name;
            if (!replaced) c.carried.emplace_back(std::move(name), offset);
        }
    if (!fw::write_file(out, fw::build(c))) {
        std::fprintf(stderr, "qorn_fw_writer: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
