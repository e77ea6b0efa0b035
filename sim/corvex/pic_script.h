// The script of a controller stand-in, read from an environment variable at each load:
// comma-separated key=value pairs, e.g. "fail=2,user=Anna,serial=123456" or "1=1500,8=1000".
#pragma once
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace picsim {

inline std::map<std::string, std::string> read_script(const char* variable) {
    std::map<std::string, std::string> out;
    const char* s = std::getenv(variable);
    if (s == nullptr) return out;
    std::string text(s);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        size_t eq = item.find('=');
        if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
        at = end + 1;
    }
    return out;
}

inline long number(const std::map<std::string, std::string>& m, const std::string& key, long fallback, int base = 10) {
    auto it = m.find(key);
    return it == m.end() ? fallback : std::strtol(it->second.c_str(), nullptr, base);
}

}  // namespace picsim
