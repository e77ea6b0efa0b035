// The operator prompt box (OK and Cancel). On Windows a message box; a test process answers it
// through the test seams instead. The POSIX stand-in never blocks an unattended run: an answer
// installed by a test wins; else $QORN_PROMPT ("ok" or "cancel"); else, when standard input
// and standard error are terminals, the question is asked there; else the answer is OK.
#pragma once

constexpr int kPromptNone = 0;  // nobody could be asked (the box could not be shown)
constexpr int kPromptOk = 1;
constexpr int kPromptCancel = 2;

enum PromptStyle {
    kPromptPlain,    // the two buttons only
    kPromptWarning,  // with the warning icon, above every other window
};

int prompt_ok_cancel(const char* caption, const char* text, PromptStyle style = kPromptPlain);
