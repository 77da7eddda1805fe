/*
 * Converts gateway lists to and from "host:port;host:port" text, with StrToInt checking each port
 * as a whole 32-bit decimal. FromText clears the items first and fills a local vector, which it
 * moves into items_ only once every line has parsed.
 */
#include "core/host_collection.h"

#include <charconv>
#include <stdexcept>

namespace qx
{

std::int32_t StrToInt(std::string_view text)
{
    std::string_view digits = text;
    // std::from_chars takes no '+', so it is stripped here; "+" alone leaves nothing and throws.
    if (!digits.empty() && digits.front() == '+')
    {
        digits.remove_prefix(1);
    }
    std::int32_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Rejects empty text, values beyond 32 bits and trailing characters: "80x" stops at 'x'.
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size())
    {
        throw std::invalid_argument("'" + std::string(text) + "' is not a valid integer value");
    }
    return value;
}

TQxHostCollectionItem& TQxHostCollection::Add()
{
    return items_.emplace_back();
}

TQxHostCollectionItem& TQxHostCollection::Items(std::size_t index)
{
    // at throws std::out_of_range for an index of Count or more.
    return items_.at(index);
}

TQxHostCollectionItem const& TQxHostCollection::Items(std::size_t index) const
{
    return items_.at(index);
}

std::size_t TQxHostCollection::Count() const
{
    return items_.size();
}

void TQxHostCollection::Clear()
{
    items_.clear();
}

std::string TQxHostCollection::ToText() const
{
    std::string text;
    for (auto const& item : items_)
    {
        if (!text.empty())
        {
            text += ';';
        }
        text += item.Host + ":" + std::to_string(item.Port);
    }
    return text;
}

void TQxHostCollection::FromText(std::string_view text)
{
    items_.clear();
    std::vector<TQxHostCollectionItem> items;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
        {
            end = text.size();
        }
        std::string_view const line = text.substr(start, end - start);
        std::size_t const colon = line.find(':');
        TQxHostCollectionItem item;
        if (colon == std::string_view::npos)
        {
            item.Port = StrToInt(line);
        }
        else
        {
            item.Host = std::string(line.substr(0, colon));
            item.Port = StrToInt(line.substr(colon + 1));
        }
        items.push_back(std::move(item));
        // After a final ";" start equals the text's size, so no empty item follows; ";;" still
        // throws on its middle, empty line.
        start = end + 1;
    }
    items_ = std::move(items);
}

} // namespace qx
