// Wire paths from arbitrary bytes. Whatever WireToLocal accepts must lie inside the root it was
// joined to, with no "." or ".." step, and convert back to a wire path that gives the same
// local path again. A trap (or a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/wire_path.h"

namespace
{

namespace fs = std::filesystem;

void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

void CheckInside(fs::path const& root, std::string_view wire)
{
    auto const local = qx::platform::WireToLocal(root, wire);
    if (!local)
    {
        return;
    }
    std::string const& text = local->native();
    std::string const& prefix = root.native();
    Check(text.compare(0, prefix.size(), prefix) == 0);
    Check(text.size() == prefix.size() || prefix.back() == '/' || text[prefix.size()] == '/');
    Check(text.find('\0') == std::string::npos);
    for (auto const& element : local->lexically_relative(root))
    {
        Check(element != "..");
        Check(element != "." || *local == root);
    }
    Check(!local->lexically_normal().lexically_relative(root.lexically_normal()).empty());
    auto const wire_again = qx::platform::LocalToWire(root, *local, true);
    Check(wire_again.has_value());
    Check(qx::platform::WireToLocal(root, *wire_again) == local);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const wire(reinterpret_cast<char const*>(data), size);
    CheckInside("/srv/share", wire);
    CheckInside("/", wire);
    CheckInside("relative/root/", wire);
    return 0;
}
