#include "server/listing_cache.h"

#include <utility>

namespace qx
{

namespace
{

// A compressed listing message carries the deflated list plus a zlib header, stored blocks
// around it and a trailer: deflating pays only when it saves more than these.
constexpr std::size_t CompressedFrameExtra = 64;

// A list that level 1 deflates to within this much of the frame limit is deflated at level 9 as
// well, and the smaller part kept: its listing message, with the envelope and record around the
// part (a relative path of up to a few kilobytes), might not fit otherwise.
constexpr std::size_t ListingAllowance = 8 * 1024;

} // namespace

// ---------------------------------------------------------------------------------------------
// TQxStoredList

TQxStoredList::TQxStoredList(std::string md5, std::vector<std::uint8_t> clear)
    : md5_(std::move(md5))
    , clear_size_(clear.size())
    , clear_(std::make_shared<std::vector<std::uint8_t> const>(std::move(clear)))
{
}

TQxStoredList::TQxStoredList(std::string md5, std::vector<std::uint8_t> clear, DeflatedPart part)
    : TQxStoredList(std::move(md5), std::move(clear))
{
    // Made for a listing message that fits only with it: kept whatever it saves.
    coded_ = true;
    if (!part.Blocks.empty() && part.ClearSize == clear_size_)
    {
        part_ = std::make_shared<DeflatedPart const>(std::move(part));
        clear_.reset();
    }
}

bool TQxStoredList::Deflates(DeflatedPart const& part)
{
    return !part.Blocks.empty() && part.Blocks.size() + CompressedFrameExtra <= part.ClearSize;
}

void TQxStoredList::Keep(DeflatedPart part) const
{
    coded_ = true;
    if (Deflates(part) && part.ClearSize == clear_size_)
    {
        part_ = std::make_shared<DeflatedPart const>(std::move(part));
        clear_.reset();
    }
}

TQxStoredList::Coded TQxStoredList::Code(bool* made) const
{
    std::scoped_lock lock{ mutex_ };
    if (made != nullptr)
    {
        *made = !coded_;
    }
    if (!coded_)
    {
        DeflatedPart part;
        if (!DeflatePart(*clear_, part))
        {
            part.Blocks.clear();
        }
        else if (part.Blocks.size() + ListingAllowance > static_cast<std::size_t>(MaxPayloadSize))
        {
            DeflatedPart harder;
            if (DeflatePart(*clear_, harder, BestCompressionLevel) && harder.Blocks.size() < part.Blocks.size())
            {
                part = std::move(harder);
            }
        }
        Keep(std::move(part));
    }
    return Coded{ part_, clear_ };
}

std::size_t TQxStoredList::Held() const
{
    std::scoped_lock lock{ mutex_ };
    return md5_.size() + (part_ ? part_->Blocks.size() : 0) + (clear_ ? clear_->size() : 0);
}

// ---------------------------------------------------------------------------------------------
// TQxListingCache

TQxListingCache::TQxListingCache(std::size_t capacity)
    : capacity_(capacity)
{
}

TQxListingCache::List TQxListingCache::Find(std::string const& key)
{
    std::scoped_lock lock{ mutex_ };
    auto const at = index_.find(key);
    if (at == index_.end())
    {
        return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, at->second);
    return at->second->Stored;
}

void TQxListingCache::Insert(std::string const& key, List list)
{
    std::size_t const charged = list->Held() + key.size();
    if (auto const at = index_.find(key); at != index_.end())
    {
        bytes_ -= at->second->Charged;
        entries_.erase(at->second);
        index_.erase(at);
    }
    // A list that would take a large share of the capacity is read from disk each time.
    if (charged > capacity_ / 4)
    {
        return;
    }
    entries_.push_front(Entry{ key, std::move(list), charged });
    index_.emplace(key, entries_.begin());
    bytes_ += charged;
    Evict();
}

void TQxListingCache::Evict()
{
    while (bytes_ > capacity_ && !entries_.empty())
    {
        auto& last = entries_.back();
        bytes_ -= last.Charged;
        index_.erase(last.Key);
        entries_.pop_back();
    }
}

void TQxListingCache::Store(std::string const& key, List list)
{
    std::scoped_lock lock{ mutex_ };
    ++generation_;
    Insert(key, std::move(list));
}

std::uint64_t TQxListingCache::Generation() const
{
    std::scoped_lock lock{ mutex_ };
    return generation_;
}

void TQxListingCache::Adopt(std::string const& key, List const& list, std::uint64_t generation)
{
    std::scoped_lock lock{ mutex_ };
    if (generation == generation_ && !index_.contains(key))
    {
        Insert(key, list);
    }
}

TQxStoredList::Coded TQxListingCache::Code(std::string const& key, List const& list)
{
    bool made = false;
    auto coded = list->Code(&made);
    if (made)
    {
        std::size_t const held = list->Held() + key.size();
        std::scoped_lock lock{ mutex_ };
        // Only while it is still this list's entry: a replaced or evicted one no longer counts.
        if (auto const at = index_.find(key); at != index_.end() && at->second->Stored == list)
        {
            bytes_ = bytes_ - at->second->Charged + held;
            at->second->Charged = held;
            Evict();
        }
    }
    return coded;
}

std::size_t TQxListingCache::Count() const
{
    std::scoped_lock lock{ mutex_ };
    return entries_.size();
}

std::size_t TQxListingCache::Bytes() const
{
    std::scoped_lock lock{ mutex_ };
    return bytes_;
}

} // namespace qx
