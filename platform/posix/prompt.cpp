#include "platform/prompt.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/seams.h"

namespace {

int ask_terminal(const char* caption, const char* text) {
    std::fprintf(stderr, "[%s] %s\nOK or Cancel? [O/c] ", caption, text);
    std::fflush(stderr);
    char line[32];
    // End of input counts as OK, as does an empty line below.
    if (std::fgets(line, sizeof line, stdin) == nullptr) return kPromptOk;
    return (line[0] == 'c' || line[0] == 'C') ? kPromptCancel : kPromptOk;
}

}  // namespace

int prompt_ok_cancel(const char* caption, const char* text, PromptStyle) {
    if (caption == nullptr) caption = "";
    if (text == nullptr) text = "";
    if (PlatformSeams* s = platform_seams()) {
        std::snprintf(s->prompt_last, sizeof s->prompt_last, "%s", text);
        s->prompt_count.fetch_add(1);
        int answer = s->prompt_answer.load();
        if (answer != 0) return answer;
    }
    if (const char* env = std::getenv("QORN_PROMPT"); env != nullptr && *env != '\0')
        return strcasecmp(env, "cancel") == 0 ? kPromptCancel : kPromptOk;
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) return ask_terminal(caption, text);
    return kPromptOk;
}
