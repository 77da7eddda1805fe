// The context menu's questions recorded and answered as set (Yes unless told otherwise).
#pragma once

#include <string>
#include <vector>

#include "explorer/context_questions.h"

namespace qx::test
{

// Test double for the context menu: each Confirm call records what it was asked and returns the
// preset answer for that question, so a test can refuse an action and also check which paths were
// offered.
class RecordingMenuUi : public explorer::ContextMenuUi
{
public:
    bool DeleteAnswer = true;
    bool TrashAnswer = true;
    bool ReplaceAnswer = true;
    // Counts ConfirmDeleteFolder calls; that question has no argument to record.
    int DeleteQuestions = 0;
    std::vector<std::vector<std::string>> TrashQuestions;
    std::vector<std::string> ReplaceQuestions;

    bool ConfirmDeleteFolder() override
    {
        ++DeleteQuestions;
        return DeleteAnswer;
    }
    bool ConfirmTrash(std::vector<std::string> const& paths) override
    {
        TrashQuestions.push_back(paths);
        return TrashAnswer;
    }
    bool ConfirmReplace(std::string const& path) override
    {
        ReplaceQuestions.push_back(path);
        return ReplaceAnswer;
    }
};

} // namespace qx::test
