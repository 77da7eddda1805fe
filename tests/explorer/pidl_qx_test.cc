/*
 * Checks the byte form of an item. BuildItemList writes a TPIDLQx as a 16-bit little-endian cb, 16
 * identifying bytes, fixed fields, the name with its terminating zero and the Id with a one-byte
 * size, then a two-byte zero terminator. ReadItem reads the last item of a list back, and gives
 * the empty item for damaged bytes. FillItem makes an item from a library file, and CompareItems
 * orders items.
 */
#include "explorer/pidl_qx.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/bytes.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::Bytes;
using test::BytesOf;
using test::Concat;

constexpr std::string_view Id32 = "0123456789ABCDEF0123456789ABCDEF";

TPIDLQx SampleItem()
{
    TPIDLQx item;
    item.Name = "a.txt";
    item.HasChildren = true;
    // The low half 0x400004D2 and the high half 1 are stored as separate fields.
    item.Size = 0x1'4000'04D2; // 5 GiB + 1234
    item.LastWriteTime = 1.5;
    item.OverlayIndex = 3;
    item.Handle = 7;
    item.Id = std::string(Id32);
    return item;
}

// An item named a.txt with a 32-character Id: cb = 52 + 6 + 32 = 90, the name at offset 26.
Bytes SampleBytes()
{
    // The fixed part is 52 bytes: 2 for cb, 16 identifying, 4 reserved, 4 NameSize, 2 flags, 4 and
    // 4 for the size halves, 8 for the time, 2 reserved, 1 overlay, 4 handle and 1 IdSize. The
    // name with its zero starts at 2 + 16 + 4 + 4 = 26.
    return Concat({
        { 0x5A, 0x00 }, // cb
        { 0x71, 0xD0, 0x94, 0x8A, 0x37, 0x4C, 0x80, 0x48, 0xA1, 0x13, 0x08, 0x43, 0x1C, 0x80, 0x94, 0xC8 },
        { 0, 0, 0, 0 }, // Reserved1
        { 6, 0, 0, 0 }, // NameSize
        BytesOf("a.txt"),
        { 0 },
        { 0, 1 }, // IsFolder, HasChildren
        { 0xD2, 0x04, 0, 0x40 }, // Size: the size's low half
        { 1, 0, 0, 0 }, // Size2: its high half
        { 0, 0, 0, 0, 0, 0, 0xF8, 0x3F }, // LastWriteTime 1.5
        { 0, 0 }, // Reserved2
        { 3 }, // OverlayIndex
        { 7, 0, 0, 0 }, // Handle
        { 32 },
        BytesOf(Id32),
        { 0, 0 }, // terminator
    });
}

TEST(PidlQx, GoldenBytesBothWays)
{
    test::Sandbox sandbox;
    auto const built = BuildItemList(SampleItem());
    ASSERT_TRUE(built);
    EXPECT_EQ(*built, SampleBytes());
    EXPECT_EQ(ReadItem(SampleBytes()), SampleItem());
    // The name is readable in place as a zero-terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(built->data() + ItemNameOffset)), "a.txt");
}

TEST(PidlQx, ReadsTheLastItemOfALongerList)
{
    test::Sandbox sandbox;
    TPIDLQx parent = SampleItem();
    parent.Name = "dir";
    parent.IsFolder = true;
    auto first = *BuildItemList(parent);
    // With the first item's terminator gone, the two items form one list, and ReadItem returns the
    // second.
    first.resize(first.size() - 2); // drop its terminator
    EXPECT_EQ(ReadItem(Concat({ first, SampleBytes() })), SampleItem());
}

TEST(PidlQx, DamagedItemsReadAsTheEmptyItem)
{
    test::Sandbox sandbox;
    auto with = [](std::size_t offset, std::uint8_t value)
    {
        Bytes bytes = SampleBytes();
        bytes[offset] = value;
        return bytes;
    };
    Bytes const full = SampleBytes();
    struct Case
    {
        char const* What;
        Bytes List;
    };
    // Offsets follow the sample: 22 is NameSize and 57 is IdSize. Bytes 38 to 41 hold the size's
    // high half, where a cb of 40 ends. 0x60 claims 96 bytes of a 92-byte list.
    Case const cases[] = {
        { "nothing", {} },
        { "cut inside the item", Bytes(full.begin(), full.begin() + 60) },
        { "cb too small for the identifier", Concat({ { 17, 0 }, Bytes(15, 0), { 0, 0 } }) },
        { "another namespace", with(2, 0x72) },
        { "NameSize beyond cb", with(22, 200) },
        { "NameSize 0", with(22, 0) },
        { "IdSize beyond cb", with(57, 33) },
        { "cb below the fixed fields", Concat({ { 30, 0 }, Bytes(full.begin() + 2, full.begin() + 30), { 0, 0 } }) },
        { "cb ending inside the size", Concat({ { 40, 0 }, Bytes(full.begin() + 2, full.begin() + 40), { 0, 0 } }) },
        { "cb beyond the bytes", with(0, 0x60) },
    };
    for (auto const& [what, list] : cases)
    {
        EXPECT_EQ(ReadItem(list), TPIDLQx{}) << what;
    }
}

TEST(PidlQx, RefusesNamesAndIdsTooLongForTheirFields)
{
    test::Sandbox sandbox;
    TPIDLQx item = SampleItem();
    // The Id's size is one byte, so 255 characters build and 256 do not. The name, with its zero
    // and the fixed part, must fit the 16-bit cb.
    item.Id = std::string(255, 'x');
    EXPECT_TRUE(BuildItemList(item));
    item.Id = std::string(256, 'x');
    EXPECT_FALSE(BuildItemList(item));
    item.Id.clear();
    item.Name = std::string(0xFFFF - ItemFixedSize - 1, 'n');
    EXPECT_TRUE(BuildItemList(item));
    item.Name += 'n';
    EXPECT_FALSE(BuildItemList(item));
}

TEST(PidlQx, FillItemTakesTheFolderFlagFromEitherMember)
{
    test::Sandbox sandbox;
    test::FakeEntry entry = test::FileEntry("share", "{A}", 5LL << 30);
    entry.IsVaskFolder = true;
    entry.LastWriteTime = 2.0;
    entry.OverlayIndex = 260;
    entry.Handle = 9;
    auto const file = test::MakeFakeFile(entry);
    // IsVaskFolder alone makes the item a folder with children. The size keeps its bits above 32,
    // and overlay 260 becomes NoOverlay.
    TPIDLQx const item = FillItem(*file);
    EXPECT_TRUE(item.IsFolder);
    EXPECT_TRUE(item.HasChildren);
    EXPECT_EQ(item.Size, 5LL << 30); // 5 GiB, whole
    EXPECT_EQ(item.OverlayIndex, NoOverlay); // a number above the byte
    EXPECT_EQ(item.Handle, 9);
}

// Folders hold far more machines than a byte numbers: a number the item cannot hold shows no
// overlay, never the picture of the number its low byte spells.
TEST(PidlQx, AnOverlayNumberTheItemCannotHoldIsNoOverlay)
{
    test::Sandbox sandbox;
    struct Case
    {
        std::int32_t Library;
        std::uint8_t Item;
    };
    // Negative numbers and numbers from 255 up read as NoOverlay; 0 to 254 are kept.
    Case const cases[] = {
        { -1, NoOverlay },  { 0, 0 },           { 1, 1 },           { 17, 17 },         { 254, 254 },
        { 255, NoOverlay }, { 256, NoOverlay }, { 257, NoOverlay }, { 260, NoOverlay }, { 1025, NoOverlay },
    };
    for (auto const& [library, expected] : cases)
    {
        test::FakeEntry entry = test::FileEntry("a.txt", "{A}", 1);
        entry.OverlayIndex = library;
        EXPECT_EQ(FillItem(*test::MakeFakeFile(entry)).OverlayIndex, expected) << library;
    }
}

TEST(PidlQx, SortsFoldersFirstThenNamesWithAsciiFolded)
{
    auto make = [](std::string name, bool folder)
    {
        TPIDLQx item;
        item.Name = std::move(name);
        item.IsFolder = folder;
        return item;
    };
    std::vector<TPIDLQx> items{ make("a.txt", false), make("b", true), make("A", true), make("B.txt", false) };
    // Folders sort first, then names compare with ASCII case folded. So A and b precede a.txt and
    // B.txt, and abc equals ABC.
    std::ranges::sort(items, [](auto const& a, auto const& b) { return CompareItems(a, b) < 0; });
    std::vector<std::string> names;
    for (auto const& item : items)
    {
        names.push_back(item.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{ "A", "b", "a.txt", "B.txt" }));
    EXPECT_EQ(CompareItems(make("abc", false), make("ABC", false)), 0);
}

} // namespace
} // namespace qx::explorer
