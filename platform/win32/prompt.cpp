/*
 * Answers an OK/Cancel question from the first source that has an answer: the seams object, then
 * the QORN_PROMPT variable, then a message box that blocks until the user replies.
 */
#include "platform/prompt.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/seams.h"

int prompt_ok_cancel(const char* caption, const char* text) {
    if (caption == nullptr) caption = "";
    if (text == nullptr) text = "";
    if (PlatformSeams* s = platform_seams()) {
        // The text and the count are recorded even when the seams answer is 0 and the question
        // moves on.
        std::snprintf(s->prompt_last, sizeof s->prompt_last, "%s", text);
        s->prompt_count.fetch_add(1);
        int answer = s->prompt_answer.load();
        if (answer != 0) return answer;
    }
    // An unattended run answers through the environment instead of a box nobody sees.
    if (const char* env = std::getenv("QORN_PROMPT"); env != nullptr && *env != '\0')
        return _stricmp(env, "cancel") == 0 ? kPromptCancel : kPromptOk;
    int r = MessageBoxA(nullptr, text, caption, MB_OKCANCEL | MB_ICONQUESTION | MB_TASKMODAL | MB_SETFOREGROUND);
    return r == IDCANCEL ? kPromptCancel : kPromptOk;
}
