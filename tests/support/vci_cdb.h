// Tests and benchmarks that boot the network multiplexer simulator: its address as the
// settings text writes it, and a CDB file with the multiplexer's flash frames and, behind the
// body, its firmware.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/cdb_writer/cdb_writer.h"
#include "tools/fw_writer/fw_writer.h"

inline std::string vci_dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
           "." + std::to_string(a & 0xFF);
}

// An extended image of `size` bytes of `fill`.
inline fw::Image vci_image(const std::string& name, size_t size, uint16_t version, uint8_t fill) {
    fw::Image img;
    img.name = name;
    img.extended = true;
    img.data.assign(size, fill);
    img.version = version;
    return img;
}

inline fw::Image vci_image(const std::string& name, size_t size, uint16_t version) {
    return vci_image(name, size, version, static_cast<uint8_t>(version));
}

// Frames for the multiplexer's flash CDB: one loaded at boot, the index of the on-demand
// frames, and one of those (0x200).
inline void vci_add_flash_frames(cdbw::Cdb& c, size_t boot_frame = 2000) {
    c.flash.push_back({0x100, 0, std::vector<uint8_t>(boot_frame, 0x11)});
    c.flash.push_back({0x1FF, 1, {0x00, 0x02, 0x00, 0x00}});
    c.flash.push_back({0x200, 2, std::vector<uint8_t>(300, 0x22)});
}

// The CDB body with the multiplexer's four firmware images behind it.
inline bool vci_write_cdb(const std::string& path, const cdbw::Cdb& body) {
    fw::Container c;
    c.images = {vci_image("VCI_DIAGSERVER_CODE", 100, 1), vci_image("VCI_CE_MONITOR_CODE", 3000, 2),
                vci_image("VCI_CS_OPERATING_CODE", 5000, 3), vci_image("VCI_QORN_CODE_H86", 7000, 7)};
    c.prefix = cdbw::BuildFile(body);
    return fw::write_file(path, fw::build(c));
}
