// The answer a message box's result stands for (kPromptNone when the box failed).
#pragma once

int prompt_answer_of_box(int box_result);
