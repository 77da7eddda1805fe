/*
 * Joins byte vectors in the order given, and copies a text's characters as bytes without a
 * terminator.
 */
#include "tests/support/bytes.h"

namespace qx::test
{

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto const& part : parts)
    {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes BytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace qx::test
