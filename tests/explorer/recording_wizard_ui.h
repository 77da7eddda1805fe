// The wizard's messages recorded, with questions answered from a queue (Yes when it is empty).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "explorer/wizard_flow.h"

namespace qx::test
{

class RecordingWizardUi : public explorer::WizardUi
{
public:
    std::vector<std::string> Errors;
    std::vector<std::string> Questions;
    std::vector<std::string> Informations;
    std::deque<bool> Answers;

    void ShowError(std::string const& text) override
    {
        Errors.push_back(text);
    }
    bool AskYesNo(std::string const& text) override
    {
        Questions.push_back(text);
        bool const answer = Answers.empty() || Answers.front();
        if (!Answers.empty())
        {
            Answers.pop_front();
        }
        return answer;
    }
    void ShowInformation(std::string const& text) override
    {
        Informations.push_back(text);
    }
};

} // namespace qx::test
