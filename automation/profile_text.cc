#include "automation/profile_text.h"

#include <optional>
#include <stdexcept>

#include "platform/text.h"

namespace qx::automation
{

namespace
{

constexpr std::string_view LineEnd = "\r\n";

std::string_view TrimBlanks(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One line of the text: where it starts, its content (without the line end) and where the next
// one starts.
struct Line
{
    std::size_t Begin = 0;
    std::string_view Content;
    std::size_t Next = 0;
};

// The line that starts at Begin (which is before the text's end).
Line LineAt(std::string_view text, std::size_t begin)
{
    std::size_t const feed = text.find('\n', begin);
    std::size_t const end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view content = text.substr(begin, end - begin);
    if (!content.empty() && content.back() == '\r')
    {
        content.remove_suffix(1);
    }
    return Line{ begin, content, feed == std::string_view::npos ? text.size() : feed + 1 };
}

// The section a line opens, or nothing.
std::optional<std::string_view> SectionOf(std::string_view content)
{
    std::string_view const line = TrimBlanks(content);
    if (line.size() < 2 || line.front() != '[')
    {
        return std::nullopt;
    }
    auto const close = line.find(']');
    if (close == std::string_view::npos)
    {
        return std::nullopt;
    }
    return TrimBlanks(line.substr(1, close - 1));
}

// The name and value of a "name=value" line, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> PairOf(std::string_view content)
{
    auto const equals = content.find('=');
    if (equals == std::string_view::npos)
    {
        return std::nullopt;
    }
    return std::pair{ TrimBlanks(content.substr(0, equals)), TrimBlanks(content.substr(equals + 1)) };
}

// Side files of Windows machines are Windows-1252; this system writes UTF-8.
std::string Decoded(std::string_view text)
{
    return platform::IsValidUtf8(text) ? std::string(text) : platform::Windows1252ToUtf8(text);
}

// Ends the text's last line when it has no line end (a lone CR at the end becomes CR LF).
void EndLastLine(std::string& text)
{
    if (text.empty() || text.back() == '\n')
    {
        return;
    }
    text += text.back() == '\r' ? "\n" : LineEnd;
}

bool HoldsLineBreak(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Where the name's line and the section are in the text. The lines are walked one by one,
// never all held at once: a side file of many short lines costs no more memory than its text.
struct Place
{
    bool Section = false;
    std::optional<Line> NameLine;
    std::size_t SectionEnd = 0; // where the line after the section's last pair begins
};

Place Find(std::string_view text, std::string_view section, std::string_view name)
{
    Place place;
    for (std::size_t begin = 0; begin < text.size();)
    {
        Line const line = LineAt(text, begin);
        begin = line.Next;
        if (auto const opened = SectionOf(line.Content))
        {
            if (place.Section)
            {
                break; // the first section of the name ends here
            }
            if (platform::SameText(*opened, section))
            {
                place.Section = true;
                place.SectionEnd = line.Next;
            }
            continue;
        }
        if (!place.Section)
        {
            continue;
        }
        if (auto const pair = PairOf(line.Content))
        {
            place.SectionEnd = line.Next;
            if (!place.NameLine && platform::SameText(pair->first, name))
            {
                place.NameLine = line;
            }
        }
    }
    return place;
}

} // namespace

std::string ReadProfileValue(std::string_view text, std::string_view section, std::string_view name)
{
    name = TrimBlanks(name);
    if (name.empty())
    {
        return {};
    }
    std::string const decoded = Decoded(text);
    Place const place = Find(decoded, section, name);
    if (!place.NameLine)
    {
        return {};
    }
    return std::string(PairOf(place.NameLine->Content)->second);
}

bool IsProfileName(std::string_view name)
{
    std::string_view const trimmed = TrimBlanks(name);
    return !trimmed.empty() && trimmed.front() != '[' && !HoldsLineBreak(name) &&
        name.find('=') == std::string_view::npos;
}

bool IsProfileValue(std::string_view value)
{
    return !HoldsLineBreak(value);
}

std::string WriteProfileValue(
    std::string_view text,
    std::string_view section,
    std::string_view name,
    std::string_view value)
{
    if (!IsProfileName(name))
    {
        throw std::invalid_argument(
            "An attribute name cannot be empty or hold a line break or \"=\", or begin with \"[\"");
    }
    if (!IsProfileValue(value))
    {
        throw std::invalid_argument("An attribute value cannot hold a line break");
    }
    if (section.empty() || HoldsLineBreak(section) || section.find(']') != std::string_view::npos)
    {
        throw std::invalid_argument("Invalid profile section name");
    }
    name = TrimBlanks(name);
    std::string const decoded = Decoded(text);
    Place const place = Find(decoded, section, name);
    std::string const pair_line = std::string(name) + "=" + std::string(value) + std::string(LineEnd);

    std::string result;
    result.reserve(decoded.size() + pair_line.size() + section.size() + 8);
    if (place.NameLine)
    {
        Line const& line = *place.NameLine;
        result.append(decoded, 0, line.Begin);
        result += pair_line;
        result.append(decoded, line.Next);
        return result;
    }
    if (place.Section)
    {
        std::size_t const at = place.SectionEnd;
        result.append(decoded, 0, at);
        EndLastLine(result); // the section's last line may be the text's last, without an end
        result += pair_line;
        result.append(decoded, at);
        return result;
    }
    result = decoded;
    EndLastLine(result);
    result += "[" + std::string(section) + "]" + std::string(LineEnd) + pair_line;
    return result;
}

} // namespace qx::automation
