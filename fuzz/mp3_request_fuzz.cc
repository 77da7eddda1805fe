// A player's request line, as the streaming server reads it: the path, the query values and their
// decoding. Whatever the bytes, nothing crashes; a value is never longer than its encoded text;
// an accepted stream query holds no control character, and a file name no "\".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/mp3_http.h"

namespace
{

void Check(bool condition)
{
    if (!condition)
    {
        __builtin_trap();
    }
}

bool HasControlCharacter(std::string const& text)
{
    return std::any_of(
        text.begin(),
        text.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const line(reinterpret_cast<char const*>(data), size);
    if (auto const decoded = qx::URLDecode(line))
    {
        Check(decoded->size() <= line.size());
    }
    auto const path = qx::RequestPath(line);
    if (!path)
    {
        return 0;
    }
    Check(path->size() <= line.size());
    for (char const* key : { "mid", "fid", "fn", "MID" })
    {
        if (auto const value = qx::GetQueryValue(*path, key))
        {
            Check(value->size() <= path->size());
        }
    }
    if (auto const query = qx::ParseStreamQuery(*path))
    {
        Check(!query->MachineID.empty() && !query->FolderID.empty() && !query->FileName.empty());
        Check(!HasControlCharacter(query->MachineID) && !HasControlCharacter(query->FolderID));
        Check(!HasControlCharacter(query->FileName));
        Check(query->FileName.find('\\') == std::string::npos);
    }
    return 0;
}
