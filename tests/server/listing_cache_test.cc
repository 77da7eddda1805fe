/*
 * Tests the stored list and the listing cache built on it. The first test runs three content kinds
 * through coding: bytes that compress are then held only deflated, the others only clear, sizes
 * still report the clear length, and coding happens once. The cache tests check
 * least-recently-used eviction within a byte capacity, refusal of a list too large for it, and a
 * smaller count once a list is coded. They also check the generation rule: a copy adopted from
 * disk is dropped if any store came after the generation it was read under.
 */
#include "server/listing_cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sample_bytes.h"

namespace qx
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// Wraps bytes in a shared const stored list; the digest defaults to a fixed string because only
// the replacement test reads it back through MD5().
std::shared_ptr<TQxStoredList const> List(Bytes bytes, std::string md5 = "md5")
{
    return std::make_shared<TQxStoredList const>(std::move(md5), std::move(bytes));
}

TEST(StoredListTest, ListsThatCompressAreKeptDeflatedTheOthersClear)
{
    struct Row
    {
        char const* What;
        Bytes Content;
        bool Deflated;
    };
    // Text compresses, seeded random bytes do not, and empty content has nothing to deflate; every
    // row must still report made on its first Code.
    Row const rows[] = {
        { "text", test::TextBytes(50000), true },
        { "random", test::RandomBytes(50000, 1), false },
        { "empty", {}, false },
    };
    for (auto const& row : rows)
    {
        auto const list = List(row.Content);
        EXPECT_EQ(list->ClearSize(), row.Content.size()) << row.What;
        bool made = false;
        // Code reports through made whether this call did the coding; the call below must leave it
        // false.
        auto const coded = list->Code(&made);
        EXPECT_TRUE(made) << row.What;
        // SizeOf gives the clear length whichever form is held, so it must match the content in
        // both branches.
        EXPECT_EQ(TQxStoredList::SizeOf(coded), row.Content.size()) << row.What;
        if (row.Deflated)
        {
            ASSERT_TRUE(coded.Part) << row.What;
            EXPECT_FALSE(coded.Clear) << row.What << ": the clear bytes are not kept beside";
            EXPECT_EQ(InflatePart(*coded.Part), row.Content) << row.What;
            // Held counts what the list keeps in memory: 50000 bytes of text must take under 25000
            // once deflated.
            EXPECT_LT(list->Held(), row.Content.size() / 2) << row.What;
        }
        else
        {
            EXPECT_FALSE(coded.Part) << row.What;
            ASSERT_TRUE(coded.Clear) << row.What;
            EXPECT_EQ(*coded.Clear, row.Content) << row.What;
        }
        // Coded once.
        list->Code(&made);
        EXPECT_FALSE(made) << row.What;
    }
}

TEST(ListingCacheTest, KeepsTheRecentlyUsedListsWithinItsCapacity)
{
    // Random lists do not compress, so each counts about 9000 bytes: four fit in 40000 (36000) and
    // storing the fifth (45000) forces an eviction.
    TQxListingCache cache{ 40000 };
    cache.Store("a", List(test::RandomBytes(9000, 1)));
    cache.Store("b", List(test::RandomBytes(9000, 2)));
    cache.Store("c", List(test::RandomBytes(9000, 3)));
    // Find refreshes recency, so from oldest the order becomes b, c, a.
    ASSERT_NE(cache.Find("a"), nullptr); // now the most recent
    cache.Store("d", List(test::RandomBytes(9000, 4)));
    cache.Store("e", List(test::RandomBytes(9000, 5)));
    EXPECT_LE(cache.Bytes(), cache.Capacity());
    EXPECT_EQ(cache.Find("b"), nullptr) << "the least recently used went first";
    EXPECT_NE(cache.Find("a"), nullptr);
    EXPECT_NE(cache.Find("e"), nullptr);
    // A list that would take a large share of it is not kept at all.
    cache.Store("huge", List(test::RandomBytes(20000, 6)));
    // 20000 bytes is half the capacity; the list is refused without evicting anything, since e is
    // still found.
    EXPECT_EQ(cache.Find("huge"), nullptr);
    EXPECT_NE(cache.Find("e"), nullptr);

    // Coding counts the smaller form: more lists fit afterwards.
    TQxListingCache text_cache{ 100000 };
    auto const text = List(test::TextBytes(20000));
    text_cache.Store("t", text);
    std::size_t const before = text_cache.Bytes();
    // Coding through the cache replaces the counted clear size with the deflated one.
    text_cache.Code("t", text);
    EXPECT_LT(text_cache.Bytes(), before / 2);
}

TEST(ListingCacheTest, AStoredListReplacesItsEntryAndAnOlderCopyFromDiskIsNotKept)
{
    TQxListingCache cache;
    auto const first = List(test::TextBytes(100), "first");
    auto const second = List(test::TextBytes(200), "second");
    auto const from_disk = List(test::TextBytes(100), "disk");

    // A copy read while no store came: kept.
    auto generation = cache.Generation();
    // The generation was read before the disk copy was made; no Store came since, so the copy is
    // kept.
    cache.Adopt("k", from_disk, generation);
    EXPECT_EQ(cache.Find("k"), from_disk);

    cache.Store("k", first);
    EXPECT_EQ(cache.Find("k"), first);
    // A copy read before that store is older than it, even once the entry is gone.
    cache.Adopt("k", from_disk, generation);
    // The store advanced the generation, so a copy read under the old one loses even though it
    // names the same key.
    EXPECT_EQ(cache.Find("k"), first);
    // A fresh generation, then a store to another key: any adoption under it is refused, whatever
    // the key.
    generation = cache.Generation();
    cache.Store("other", second);
    // Capacity of one byte: adopted lists obey the capacity just as stored ones do.
    TQxListingCache small{ 1 };
    small.Adopt("x", from_disk, small.Generation());
    EXPECT_EQ(small.Find("x"), nullptr) << "larger than its capacity";
    cache.Adopt("gone", from_disk, generation);
    EXPECT_EQ(cache.Find("gone"), nullptr) << "a store came in between";
    // A copy from disk never replaces a kept list.
    cache.Adopt("k", from_disk, cache.Generation());
    EXPECT_EQ(cache.Find("k"), first);
    cache.Store("k", second);
    EXPECT_EQ(cache.Find("k")->MD5(), "second");
    // Only k and other are held; x and gone never entered.
    EXPECT_EQ(cache.Count(), 2u);
}

} // namespace
} // namespace qx
