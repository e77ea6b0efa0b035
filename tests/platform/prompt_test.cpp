/*
 * Checks how an OK/Cancel prompt is answered without a user: by an installed answer or by the
 * QORN_PROMPT setting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/prompt.h"
#include "platform/seams_control.h"

namespace {

TEST(Prompt, InstalledAnswerWinsAndTheTextIsKept) {
    seams_prompt_answer(kPromptCancel);
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", "insert cable"), kPromptCancel);
    EXPECT_EQ(std::string(seams_host()->prompt_last), "insert cable");
    seams_prompt_answer(kPromptOk);
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", "again"), kPromptOk);
    // Zero removes the installed answer, which would otherwise carry over into later tests.
    seams_prompt_answer(0);
}

TEST(Prompt, EnvironmentSettingAnswersUnattendedRuns) {
    seams_prompt_answer(0);
    setenv("QORN_PROMPT", "cancel", 1);
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", "x"), kPromptCancel);
    setenv("QORN_PROMPT", "ok", 1);
    // A null text must be accepted too.
    EXPECT_EQ(prompt_ok_cancel("QORN-Prompt", nullptr), kPromptOk);
    unsetenv("QORN_PROMPT");
}

}  // namespace
