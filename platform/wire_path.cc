#include "platform/wire_path.h"

#include <string>
#include <vector>

#include "platform/text.h"

namespace qx::platform
{

namespace
{

namespace fs = std::filesystem;

constexpr char WireSeparator = '\\';

// A segment that names a child of its directory on a Linux file system and that the wire can
// carry as text: not empty, not a step up or in place, no separator of either kind and no NUL,
// no longer than a file name can be, and valid UTF-8.
bool IsSafeSegment(std::string_view segment)
{
    return !segment.empty() && segment.size() <= MaxNameLength && segment != "." && segment != ".." &&
        segment.find_first_of(std::string_view{ "/\\\0", 3 }) == std::string_view::npos && IsValidUtf8(segment);
}

// Every "\\" read as "\", in one pass from the left (as listings collapse their paths).
std::string CollapseSeparators(std::string_view wire)
{
    std::string collapsed;
    collapsed.reserve(wire.size());
    for (std::size_t i = 0; i < wire.size(); ++i)
    {
        collapsed.push_back(wire[i]);
        if (wire[i] == WireSeparator && i + 1 < wire.size() && wire[i + 1] == WireSeparator)
        {
            ++i;
        }
    }
    return collapsed;
}

// True when Path, once normalised, is Root or lies below it (lexically: links are not read).
bool IsInside(fs::path const& root, fs::path const& path)
{
    fs::path const relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty())
    {
        return false;
    }
    auto const first = relative.begin();
    return *first != ".." && !relative.is_absolute();
}

} // namespace

std::optional<fs::path> WireToLocal(fs::path const& root, std::string_view wire)
{
    std::string const collapsed = CollapseSeparators(wire);
    std::string_view rest = collapsed;
    if (!rest.empty() && rest.front() == WireSeparator)
    {
        rest.remove_prefix(1);
    }
    if (!rest.empty() && rest.back() == WireSeparator)
    {
        rest.remove_suffix(1);
    }
    fs::path local = root;
    if (rest.empty())
    {
        return local;
    }
    for (;;)
    {
        auto const end = rest.find(WireSeparator);
        std::string_view const segment = rest.substr(0, end);
        if (!IsSafeSegment(segment))
        {
            return std::nullopt;
        }
        local /= fs::path{ std::string{ segment } };
        if (end == std::string_view::npos)
        {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    // Safe segments cannot climb, but the check stays in case a root comes in a shape they
    // could combine with.
    if (!IsInside(root, local))
    {
        return std::nullopt;
    }
    return local;
}

std::string FilePart(std::string_view name)
{
    auto const separator = name.find_last_of("/\\");
    return std::string(separator == std::string_view::npos ? name : name.substr(separator + 1));
}

std::optional<std::string> SafeName(std::string_view name)
{
    if (!IsSafeSegment(name))
    {
        return std::nullopt;
    }
    return std::string{ name };
}

std::optional<std::string> LocalToWire(fs::path const& root, fs::path const& local, bool is_directory)
{
    if (!IsInside(root, local))
    {
        return std::nullopt;
    }
    fs::path const relative = local.lexically_normal().lexically_relative(root.lexically_normal());
    std::string wire(1, WireSeparator);
    bool any = false;
    for (auto const& element : relative)
    {
        std::string const segment = element.string();
        if (segment.empty() || segment == ".")
        {
            continue;
        }
        if (!IsSafeSegment(segment))
        {
            return std::nullopt;
        }
        if (any)
        {
            wire.push_back(WireSeparator);
        }
        wire += segment;
        any = true;
    }
    if (any && is_directory)
    {
        wire.push_back(WireSeparator);
    }
    return wire;
}

} // namespace qx::platform
