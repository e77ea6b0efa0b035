#include "platform/prompt.h"

#include <windows.h>

#include <cstdio>

#include "platform/seams.h"
#include "platform/win32/prompt_win32.h"

int prompt_answer_of_box(int box_result) {
    switch (box_result) {
        case IDOK: return kPromptOk;
        case IDCANCEL: return kPromptCancel;
        default: return kPromptNone;  // a box that could not be shown was never answered
    }
}

int prompt_ok_cancel(const char* caption, const char* text, PromptStyle style) {
    if (caption == nullptr) caption = "";
    if (text == nullptr) text = "";
    // Test answers come through the seams only: the delivered library always asks the operator.
    if (PlatformSeams* s = platform_seams()) {
        std::snprintf(s->prompt_last, sizeof s->prompt_last, "%s", text);
        s->prompt_count.fetch_add(1);
        int answer = s->prompt_answer.load();
        if (answer != 0) return answer;
    }
    UINT type = MB_OKCANCEL;
    if (style == kPromptWarning) type |= MB_ICONWARNING | MB_TOPMOST;
    return prompt_answer_of_box(MessageBoxA(nullptr, text, caption, type));
}
