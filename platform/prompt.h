// The operator prompt box (OK and Cancel). It never blocks an unattended run: an answer
// installed by a test wins; else $QORN_PROMPT ("ok" or "cancel"); else, when standard input
// and standard error are terminals, the question is asked there; else the answer is OK.
#pragma once

constexpr int kPromptOk = 1;
constexpr int kPromptCancel = 2;

int prompt_ok_cancel(const char* caption, const char* text);
