// The library's texts keep their single-byte letters (0xFC u-umlaut as in Windows-1252, 0x9A
// U-umlaut of the older DOS code page); a UTF-8 terminal shows them as UTF-8.
#pragma once
#include <cctype>
#include <cstdlib>
#include <string>

inline bool host_utf8_locale() {
    const char* v = std::getenv("LC_ALL");
    if (v == nullptr || *v == '\0') v = std::getenv("LC_CTYPE");
    if (v == nullptr || *v == '\0') v = std::getenv("LANG");
    if (v == nullptr) return false;
    std::string l;
    for (const char* p = v; *p; ++p) l += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

// Latin-1 letters become their UTF-8 form; the control range 0x80..0x9F has no letter but
// 0x9A, the rest shows as '?'. Without UTF-8 the text stays as it is.
inline std::string host_shown_text(const char* text, bool utf8) {
    if (text == nullptr) return "";
    if (!utf8) return text;
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned c = *p;
        if (c == 0x9A) c = 0xDC;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0xA0) {
            out += '?';
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}
