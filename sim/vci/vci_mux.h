// The multiplexer's side of TRANSFER: the command stream it parses (slave commands around the
// shared slave model, flash-disk commands with a flash-disk store) and the pending output
// queue from which every TRANSFER reply is taken. Its own byte layout and constants.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/slave/slave_model.h"

namespace vcimux {

using Bytes = std::vector<uint8_t>;

struct FlashFile {
    std::string name;
    std::string type;
    uint8_t attribute = 0;
    uint32_t version = 0;
    uint32_t check = 0;
    Bytes data;
};

struct Faults {
    uint16_t accept_limit = 250;     // command bytes taken per request
    uint16_t response_limit = 4090;  // response bytes per reply
    bool power_down = false;         // 0xA0 behind the response bytes
    int32_t accept_excess = 0;       // claims this many more accepted bytes than sent
    int32_t count_excess = 0;        // names this many more response bytes than follow
    uint8_t integrity_status = 0;    // status of the integrity test (8: corrupt block)
    uint8_t directory_status = 0;    // status of the directory read
    uint16_t directory_extra = 0;    // stray bytes behind the directory entries
    uint32_t capacity = 1u << 20;    // flash-disk bytes
    uint8_t ignition = 1;            // slave ioctl 1: ignition on
    uint8_t boot_status = 0;         // status of the firmware boot command
    uint8_t boot_echo = 0x14;        // command byte of its reply
    bool (*hold_reads)() = nullptr;  // while it says so, slave reads find nothing yet
    uint16_t short_reads = 0;        // a read that finds bytes answers this many fewer, status 0
    uint8_t slave_echo = 0;          // non-zero: the first byte of every slave command's reply
    // Slave ioctls: the reply to subcommand status_sub carries sub_status and no data (its data
    // too with status_with_data); a block
    // (subcommand 13) comes block_short bytes short; a flush (subcommand 0) answers "not yet"
    // (its reply byte non-zero) flush_busy times first, for good when negative; sub_reply
    // replaces the data of a subcommand's reply.
    int status_sub = -1;
    uint8_t sub_status = 0;
    bool status_with_data = false;
    uint16_t block_short = 0;
    int flush_busy = 0;
    std::map<uint8_t, Bytes> sub_reply;
};

class Mux {
public:
    // One TRANSFER request payload to its reply payload.
    Bytes Transfer(const Bytes& request, Faults& f);
    // A new logon: what the last connection left in the streams is gone.
    void NewConnection();
    // Raw bytes for the output queue (units the host must route).
    void Inject(const Bytes& units) { out_.insert(out_.end(), units.begin(), units.end()); }

    sim::SlaveModel model;
    std::vector<FlashFile> flash;
    std::vector<uint8_t> commands;  // first byte of every command parsed
    std::vector<Bytes> ioctls;      // data of every slave ioctl, subcommand first
    std::vector<std::string> written;  // names of files written
    std::vector<uint32_t> frames;   // ids of CDB frames written
    // On-demand CDB frames by id and the ECU whose tables each carries: once written, the
    // slave holds that ECU's tables in its flash cache.
    std::map<uint32_t, uint16_t> dso_ecus;
    int cdb_opens = 0;
    int boots = 0;
    int formats = 0;
    std::vector<std::string> deleted;
    uint8_t line_bytes[10] = {};
    int errors = 0;
    uint32_t transfers = 0;
    // Every TRANSFER request: its command bytes, its flags word, and the response bytes of its reply.
    struct TransferRequest {
        uint16_t count, flags, sent;
    };
    std::vector<TransferRequest> requests;
    size_t pending() const { return out_.size(); }

private:
    void parse(Faults& f);
    bool slave_command(Faults& f);
    bool flash_command(const Faults& f);
    void reply(std::initializer_list<uint8_t> head, const Bytes& tail = {});
    uint32_t used() const;
    FlashFile* find(const std::string& name);

    Bytes in_;
    std::deque<uint8_t> out_;
    size_t last_sent_ = 0;
    // Data phase of a file write or a CDB frame.
    enum class Phase { None, File, Frame } phase_ = Phase::None;
    uint32_t remaining_ = 0;
    FlashFile incoming_;
    std::string cdb_name_;
};

}  // namespace vcimux
