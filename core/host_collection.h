// TQxHostCollection: a shared folder's alternative gateways, tried in order when the folder's
// own gateway does not answer. Stored in the share key as text: "host:port;host:port".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx
{

struct TQxHostCollectionItem
{
    std::int32_t Port = 0;
    std::string Host;

    bool operator==(TQxHostCollectionItem const&) const = default;
};

class TQxHostCollection
{
public:
    // A new empty item at the end.
    TQxHostCollectionItem& Add();
    TQxHostCollectionItem& Items(std::size_t index);
    TQxHostCollectionItem const& Items(std::size_t index) const;
    std::size_t Count() const;
    void Clear();

    // Every item as host ":" port in decimal, joined by ";"; empty for no items.
    std::string ToText() const;

    // Replaces the items by those of Text. Each ";"-separated line gives one item: Host is the
    // text before the first ":", Port the decimal number after it (the whole line when it has
    // no ":"). A final ";" adds nothing. A port that is not a decimal number (an empty line
    // included) throws std::invalid_argument, leaving the collection empty.
    void FromText(std::string_view text);

    bool operator==(TQxHostCollection const&) const = default;

private:
    std::vector<TQxHostCollectionItem> items_;
};

// A decimal 32-bit number with an optional sign; anything else throws std::invalid_argument
// with the text "'<text>' is not a valid integer value".
std::int32_t StrToInt(std::string_view text);

} // namespace qx
