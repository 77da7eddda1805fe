/*
 * Tests TQxHandleTable, which gives entries positive 32-bit handles and finds entries again by
 * handle. The table does not keep its entries alive: once an entry is gone, its handle finds
 * nothing. A handle combines a slot with a generation, so when a slot is reused it gets a new
 * handle and the old handle still finds nothing. The constructor argument limits the number of
 * slots. A table full of live entries throws, and gone entries are swept out so that Count tracks
 * the live ones.
 */
#include "automation/handle_table.h"

#include <gtest/gtest.h>

#include "core/vask_file.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

class HandleTableTest : public ::testing::Test
{
protected:
    qx::test::Sandbox sandbox_;
    std::shared_ptr<TVaskFolder> folder_ = qx::test::MakeFolder("Handles");
};

TEST_F(HandleTableTest, AnEntryKeepsItsHandleAndAHandleFindsItsEntry)
{
    TQxHandleTable table;
    auto const entry = TVaskFile::Create(folder_);
    // Asking again for the same entry returns the same handle. A null entry gets 0, and 0,
    // negative and unknown handles all find nullptr.
    std::int32_t const handle = table.HandleOf(entry);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(table.HandleOf(entry), handle);
    EXPECT_EQ(table.Find(handle), entry);
    EXPECT_NE(table.HandleOf(folder_), handle);
    EXPECT_EQ(table.HandleOf(nullptr), 0);
    EXPECT_EQ(table.Find(0), nullptr);
    EXPECT_EQ(table.Find(-1), nullptr);
    EXPECT_EQ(table.Find(handle + 1000), nullptr);
}

TEST_F(HandleTableTest, AHandleOfAGoneEntryFindsNothingEvenWhenItsSlotIsReused)
{
    // A table with one slot, so the second entry must reuse the first entry's slot.
    TQxHandleTable table(1);
    auto first = TVaskFile::Create(folder_);
    std::int32_t const old_handle = table.HandleOf(first);
    first.reset();
    EXPECT_EQ(table.Find(old_handle), nullptr);

    auto const second = TVaskFile::Create(folder_);
    std::int32_t const new_handle = table.HandleOf(second); // the one slot, next generation
    EXPECT_NE(new_handle, old_handle);
    // The bits selected by MaxSlots match, so the slot is the same and only the generation part
    // differs.
    EXPECT_EQ(new_handle & TQxHandleTable::MaxSlots, old_handle & TQxHandleTable::MaxSlots);
    EXPECT_EQ(table.Find(old_handle), nullptr);
    EXPECT_EQ(table.Find(new_handle), second);
}

TEST_F(HandleTableTest, AFullTableOfLiveEntriesRefusesMore)
{
    TQxHandleTable table(2);
    auto const a = TVaskFile::Create(folder_);
    auto const b = TVaskFile::Create(folder_);
    table.HandleOf(a);
    table.HandleOf(b);
    // Both a and b are still alive, and so is the temporary until the call ends, so no slot can be
    // swept; the refused entry is not counted.
    EXPECT_THROW(table.HandleOf(TVaskFile::Create(folder_)), std::length_error);
    EXPECT_EQ(table.Count(), 2u);
}

TEST_F(HandleTableTest, GoneEntriesAreSweptSoTheTableStaysWithinItsLiveEntries)
{
    TQxHandleTable table;
    for (int i = 0; i < 1000; ++i)
    {
        // Each entry dies at the end of its statement. Without sweeping, the table would grow to
        // 1000 entries or run out of slots.
        table.HandleOf(TVaskFile::Create(folder_)); // each gone at once
    }
    EXPECT_LE(table.Count(), 2u);
}

} // namespace
} // namespace qx::automation
