// A policy prompt sink for tests: keeps every request it is given, from any thread.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "core/policies.h"

namespace qx::test
{

class RecordingPolicyPrompts : public PolicyPromptSink
{
public:
    void PostPolicyRequest(TQxPolicyRequest request) override
    {
        std::scoped_lock lock{ mutex_ };
        requests_.push_back(std::move(request));
    }

    std::vector<TQxPolicyRequest> Requests() const
    {
        std::scoped_lock lock{ mutex_ };
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<TQxPolicyRequest> requests_;
};

} // namespace qx::test
