// Metadata side files as peers send them: any bytes read as profile text. Reading never fails,
// and a value written into any text reads back whole while the other values stay as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "automation/profile_text.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    std::string const before = qx::automation::ReadProfileValue(text, "Attributes", "Other");
    (void)qx::automation::ReadProfileValue(text, "Attributes", "Genre");
    std::string const value = "Rock = [x] " + std::to_string(size);
    std::string const written = qx::automation::WriteProfileValue(text, "Attributes", "Genre", value);
    if (qx::automation::ReadProfileValue(written, "Attributes", "Genre") != value ||
        qx::automation::ReadProfileValue(written, "Attributes", "Other") != before)
    {
        std::abort();
    }
    return 0;
}
