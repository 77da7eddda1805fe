/*
 * Checks TQxFileIds, which maps text Ids to entries without keeping them alive. Lookups ignore
 * case and return the earliest added slot that is still live. Rekeying a slot back to its old Id
 * restores its first place. A repeated Remove has no further effect.
 */
#include "core/file_ids.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/vask_file.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

TEST(FileIds, LookupsGiveTheOldestLiveSlotIgnoringCaseAndRekeyingKeepsThePlace)
{
    test::Sandbox sandbox;
    TQxFileIds ids;
    auto const first = TVaskFile::Create(nullptr);
    auto const second = TVaskFile::Create(nullptr);
    auto const a = ids.Add("{ID-1}", first);
    auto const b = ids.Add("{id-1}", second);
    EXPECT_EQ(ids.Find("{Id-1}"), first);
    EXPECT_EQ(ids.CountOf("{ID-1}"), 2u);

    // Moving a away from the shared Id leaves b as the only match until a is moved back.
    ids.Rekey(a, "{ID-2}");
    EXPECT_EQ(ids.Find("{ID-1}"), second);
    ids.Rekey(a, "{ID-1}");
    EXPECT_EQ(ids.Find("{ID-1}"), first); // back in its old place, before the second
    EXPECT_EQ(ids.IdOf(b), "{id-1}");

    ids.Remove(a);
    ids.Remove(a); // once only
    EXPECT_EQ(ids.Find("{ID-1}"), second);
    EXPECT_EQ(ids.Count(), 1u);
}

TEST(FileIds, ASlotWhoseEntryIsGoneFindsNothing)
{
    test::Sandbox sandbox;
    TQxFileIds ids;
    auto entry = TVaskFile::Create(nullptr);
    ids.Add("{GONE}", entry);
    entry.reset();
    EXPECT_EQ(ids.Find("{GONE}"), nullptr);
}

} // namespace
} // namespace qx
