// A scripted in-process slave behind the five slave operations, for tests of the library:
// it records what the library writes and asks, and answers from a script.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "shared/slave_io.h"

namespace sim {

class SlaveModel;

struct WriteChunk {
    std::vector<uint8_t> bytes;
    int result;  // what the write answered
};

struct IoctlCall {
    int code;
    intptr_t args[2];  // words beyond those the code takes are 0
};

class ScriptedSlave {
public:
    // One slave per slave index at a time; the operations find it by the index they get.
    explicit ScriptedSlave(int slave_index);
    ~ScriptedSlave();
    ScriptedSlave(const ScriptedSlave&) = delete;
    ScriptedSlave& operator=(const ScriptedSlave&) = delete;

    // Puts boot, write, read, ioctl and reboot into a descriptor.
    void install(slave_io* descriptor) const;
    int index() const { return index_; }

    void set_boot_result(int rc) { boot_result_ = rc; }
    void set_reboot_result(int rc) { reboot_result_ = rc; }
    int boots() const { return boots_; }
    int reboots() const { return reboots_; }

    // Every chunk offered, taken or not; the next `count` chunks answer `result` (not taken).
    const std::vector<WriteChunk>& writes() const { return writes_; }
    std::vector<uint8_t> taken() const;
    void refuse_writes(int count, int result = 1);

    // Bytes the slave sends. A read takes exactly the count asked when that many are there,
    // else answers 1 and takes nothing. Queued read events come first, in order.
    void send(const std::vector<uint8_t>& bytes);
    void read_not_yet(int reads);  // the next `reads` reads answer 1
    void read_fail(int code);      // the next read answers `code`
    size_t pending() const { return rx_.size(); }
    const std::vector<int>& read_requests() const { return read_requests_; }

    // Scripted ioctl results, consumed in order, the last one repeating; a handler wins over a
    // script. Unscripted codes answer 0, codes outside 1..44 -2009.
    void script_ioctl(int code, std::vector<int> results);
    void on_ioctl(int code, std::function<int(const intptr_t* args)> handler);
    const std::vector<IoctlCall>& ioctls() const { return ioctls_; }
    std::vector<int> ioctl_codes() const;
    // Number of argument words the library passes with a code.
    static int ioctl_arg_words(int code);

    // Taken writes go to the model, its output is read after the bytes sent here, and ioctls
    // that neither a handler nor a script takes go to it.
    void attach(SlaveModel* model) { model_ = model; }

    // The operations themselves (exposed for drivers of tests that call them directly).
    int boot();
    int write(const uint8_t* data, int length);
    int read(uint8_t* buffer, int length);
    int ioctl(int code, const intptr_t* args);
    int reboot();

private:
    struct ReadEvent {
        int result;  // positive: not yet, negative: failure
    };
    int index_;
    int boot_result_ = 0;
    int reboot_result_ = 0;
    int boots_ = 0;
    int reboots_ = 0;
    std::vector<WriteChunk> writes_;
    std::deque<int> write_refusals_;
    std::deque<uint8_t> rx_;
    std::deque<ReadEvent> read_events_;
    std::vector<int> read_requests_;
    std::map<int, std::deque<int>> ioctl_script_;
    std::map<int, std::function<int(const intptr_t*)>> ioctl_handlers_;
    std::vector<IoctlCall> ioctls_;
    SlaveModel* model_ = nullptr;
};

}  // namespace sim
