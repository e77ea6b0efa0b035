// What the code of a failed initialisation alone does not tell, by the kind of slave the slave
// string names: the file, setting, device, library or firmware image it met.
#pragma once
#include <string>
#include <vector>

enum class HostSlaveKind { Slaveless, Serial, Board, Network, Corvex };

struct HostSlave {
    HostSlaveKind kind = HostSlaveKind::Slaveless;
    std::string keyword;  // as the table spells it ("BREKD", "Ventrosil", ...); "" for none
    int com = 0;          // serial slaves: the COM number, 0 when none is given
    bool ram = false;     // BREKD ... RAM: the boot only loads RAM
    bool nocache = false;  // BREKD ... NOCACHE
};

// The slave string read as the library's keyword table reads it (first keyword that is a
// prefix, without regard to case).
HostSlave host_slave_of(const char* slave_string);

// The keywords as the tool reads them, in the order it tries them.
std::vector<std::string> host_slave_keywords();

// The firmware images the boot of this slave reads from the CDB's container.
std::vector<const char*> host_boot_images(const HostSlave& s);

struct HostInitFailure {
    int code;
    const char* cdb;
    const char* slave_string;
    bool cdb_loaded;       // the library holds the CDB: the failure came after its load
    std::string qorn_dir;  // the folder of QORN.so and its drivers ("" unknown)
};

// One or more lines "qorn_host: ..." on standard error.
void host_explain_init_failure(const HostInitFailure& f);
