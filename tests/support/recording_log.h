// A log sink for tests: keeps every line as "<level> <text>", from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qx::test
{

class RecordingLog
{
public:
    void Add(int level, std::string_view text)
    {
        std::scoped_lock lock{ mutex_ };
        lines_.push_back(std::to_string(level) + " " + std::string{ text });
    }

    // A line with exactly this level and text.
    bool Has(int level, std::string_view text) const
    {
        std::string const wanted = std::to_string(level) + " " + std::string{ text };
        std::scoped_lock lock{ mutex_ };
        return std::find(lines_.begin(), lines_.end(), wanted) != lines_.end();
    }

    // Lines holding the fragment, any level.
    std::size_t CountOf(std::string_view fragment) const
    {
        std::scoped_lock lock{ mutex_ };
        return static_cast<std::size_t>(std::count_if(
            lines_.begin(),
            lines_.end(),
            [&](std::string const& line) { return line.find(fragment) != std::string::npos; }));
    }

    // Every line so far, in order.
    std::vector<std::string> Lines() const
    {
        std::scoped_lock lock{ mutex_ };
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace qx::test
