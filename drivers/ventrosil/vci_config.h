// qornvci.ini: the driver's configuration file, read once per process.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int kIniQuotedMax = 99;
constexpr int kIniPathMax = 260;
constexpr int kIniIdentMax = 200;
constexpr int kIniLineMax = 199;
// A configuration file is small; anything beyond this is not read.
constexpr size_t kIniFileMax = 1 << 20;

// Parse error codes.
constexpr int kIniSyntax = -600;
constexpr int kIniAddress = -601;
constexpr int kIniNumber = -604;
constexpr int kIniAdapterCode = -605;
constexpr int kIniChannels = -606;
constexpr int kIniImplausible = -607;
constexpr int kIniIdentifier = -608;
constexpr int kIniCharacter = -609;
constexpr int kIniOpen = -610;

// The settings parse record: all zero until the main section sets its defaults.
struct VciIniSettings {
    uint16_t ip_receive_timeout;  // ms, low 16 bits of the value; 0 means 5000
    uint32_t ip_resync_attempts;
    uint32_t toolkit_connect_timeout;  // ms; 0 means 360000
    uint16_t report_flash_integrity_failure;
    uint16_t report_error_on_low_vbatt;
    uint16_t abort_on_tcp_error;
    uint16_t voltage_on_tcp_error;  // mV, or kVciLastKnownGood
    uint16_t cpu_load_reduction;
    char log_path[kIniPathMax + 1];
    char toolkit_api_dll_dir[kIniPathMax + 1];
    char network_log_dir[kIniPathMax + 1];
    uint32_t server_adr;
    uint32_t control_port;
    uint32_t packet_delay;
    uint16_t predelete_flash;
    uint16_t protocol;
    uint32_t locate_attempts;
    uint16_t toolkit_channel_number;
    uint16_t flash_integrity_check;
    uint16_t defer_ce_response;
};

// Parses one file into *s; 0 or the first parse error (values read before it stay).
int VciIniParseFile(const char* path, VciIniSettings* s);
// The same over a text in memory.
int VciIniParseText(const char* text, size_t length, VciIniSettings* s);

// Expands %NAME% references in place (text holds cap bytes). Inserted values are not
// expanded again, and a reference whose value does not fit stays as it is.
// True when anything was replaced.
bool ExpandEnvironment(char* text, size_t cap);

// Finds, parses and applies the file once per process; 1 when a file was found (now or
// earlier), 0 otherwise.
int LoadIniSettings();
// The record filled by LoadIniSettings.
const VciIniSettings* VciSettings();
