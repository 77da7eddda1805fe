// What the gateway's listings send for each stored file list, kept ready in memory: the list's
// MD5 (asked for by every offer of its contributor) and its bytes, deflated once by the first
// listing that sends them, so that a listing is mostly sending bytes. Bounded: the least
// recently used lists go once the bytes held pass the capacity. A list stored again replaces its
// entry, and a list read from disk is kept only when no store came in between, so a listing
// never sends what was replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/frame.h"

namespace qx
{

inline constexpr std::size_t DefaultListingCacheBytes = 64 * 1024 * 1024;

// One stored list. Its MD5 and size never change; its bytes are coded at most once.
class TQxStoredList
{
public:
    TQxStoredList(std::string md5, std::vector<std::uint8_t> clear);
    // A list whose coded form was made already (for a listing message that it lets fit).
    TQxStoredList(std::string md5, std::vector<std::uint8_t> clear, DeflatedPart part);

    TQxStoredList(TQxStoredList const&) = delete;
    TQxStoredList& operator=(TQxStoredList const&) = delete;

    std::string const& MD5() const
    {
        return md5_;
    }

    std::size_t ClearSize() const
    {
        return clear_size_;
    }

    // What a listing sends: the deflated list (at level 1, or level 9 when level 1 leaves it near
    // the frame limit), or the clear bytes when deflating does not make them smaller by more than
    // the compressed frame adds around them (one of the two is set).
    struct Coded
    {
        std::shared_ptr<DeflatedPart const> Part;
        std::shared_ptr<std::vector<std::uint8_t> const> Clear;
    };
    // Made at the first call (the others wait for it); Made tells that this call made it.
    Coded Code(bool* made = nullptr) const;

    // The bytes held now.
    std::size_t Held() const;

    // True when the deflated part saves more than a compressed frame adds around it.
    static bool Deflates(DeflatedPart const& part);

    // The clear size of a coded list.
    static std::size_t SizeOf(Coded const& coded)
    {
        return coded.Part ? coded.Part->ClearSize : (coded.Clear ? coded.Clear->size() : 0);
    }

private:
    void Keep(DeflatedPart part) const;

    std::string const md5_;
    std::size_t const clear_size_;
    mutable std::mutex mutex_;
    mutable bool coded_ = false;
    mutable std::shared_ptr<std::vector<std::uint8_t> const> clear_;
    mutable std::shared_ptr<DeflatedPart const> part_;
};

// The lists by their cache file's name.
class TQxListingCache
{
public:
    using List = std::shared_ptr<TQxStoredList const>;

    explicit TQxListingCache(std::size_t capacity = DefaultListingCacheBytes);

    TQxListingCache(TQxListingCache const&) = delete;
    TQxListingCache& operator=(TQxListingCache const&) = delete;

    // The list kept under Key (now the most recently used), or null.
    List Find(std::string const& key);

    // A list just stored: replaces any list under Key.
    void Store(std::string const& key, List list);

    // Counts every store; read before a list is read from disk and given to Adopt.
    std::uint64_t Generation() const;

    // A list read from disk: kept when Key has none and nothing was stored since Generation.
    void Adopt(std::string const& key, List const& list, std::uint64_t generation);

    // The list's coded form (TQxStoredList::Code), the bytes it holds counted anew when that
    // made it.
    TQxStoredList::Coded Code(std::string const& key, List const& list);

    std::size_t Count() const;
    std::size_t Bytes() const;
    std::size_t Capacity() const
    {
        return capacity_;
    }

private:
    struct Entry
    {
        std::string Key;
        List Stored;
        std::size_t Charged = 0;
    };
    using Entries = std::list<Entry>; // most recently used first

    void Insert(std::string const& key, List list);
    void Evict();

    std::size_t const capacity_;
    mutable std::mutex mutex_;
    Entries entries_;
    std::unordered_map<std::string, Entries::iterator> index_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;
};

} // namespace qx
