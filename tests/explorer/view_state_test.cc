/*
 * Tests of the view-state record. WriteViewState and ParseViewState must map Sample to SampleBytes
 * and back exactly. ParseViewState must return nothing for truncated, mistyped, miscounted or
 * overlong input. ReadViewStateRecord and WriteViewStateRecord keep the bytes as a binary value
 * named by the folder id under ViewStateKeyPath.
 */
#include "explorer/view_state.h"

#include <gtest/gtest.h>

#include "tests/support/bytes.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::Bytes;

ViewStateRecord const Sample{ 3, false, { { 200, 0, true }, { 1000, 1, false } } };

// ViewStyle 3 (INT8), FilmStrip false, two columns: 200 (INT16), 0, true; 1000 (INT16), 1, false.
Bytes const SampleBytes{ 0x02, 0x03, 0x08, 0x02, 0x02, 0x03, 0xC8, 0x00, 0x02,
                         0x00, 0x09, 0x03, 0xE8, 0x03, 0x02, 0x01, 0x08 };

TEST(ViewState, GoldenBytesBothWays)
{
    EXPECT_EQ(WriteViewState(Sample), SampleBytes);
    EXPECT_EQ(ParseViewState(SampleBytes), Sample);
    ViewStateRecord const film{ 4, true, {} };
    EXPECT_EQ(WriteViewState(film), (Bytes{ 0x02, 0x04, 0x09, 0x02, 0x00 }));
}

TEST(ViewState, BadRecordsReadAsAbsent)
{
    // Every proper prefix, from empty to one byte short, must read as absent, so no field may be
    // read past the end.
    for (std::size_t size = 0; size < SampleBytes.size(); ++size)
    {
        EXPECT_FALSE(ParseViewState(std::span(SampleBytes).first(size))) << "cut at " << size;
    }
    // Copies the sample with one byte replaced, which spoils one field while the rest stays well
    // formed.
    auto with = [](std::size_t offset, std::uint8_t value)
    {
        Bytes bytes = SampleBytes;
        bytes[offset] = value;
        return bytes;
    };
    struct Case
    {
        char const* What;
        Bytes Record;
    };
    // The trailing-byte case shows that a record must end exactly after its last column.
    Case const cases[] = {
        { "ViewStyle a string", { 0x06, 0x01, 0x41, 0x08, 0x02, 0x00 } },
        { "FilmStrip an integer", { 0x02, 0x03, 0x02, 0x01, 0x02, 0x00 } },
        { "Visible an integer", with(10, 0x02) },
        { "more columns counted than held", with(4, 3) },
        { "a negative count", with(4, 0xFF) },
        { "a huge count", { 0x02, 0x03, 0x08, 0x04, 0xFF, 0xFF, 0xFF, 0x7F } },
        { "bytes after the last column", test::Concat({ SampleBytes, { 0x08 } }) },
    };
    for (auto const& [what, record] : cases)
    {
        EXPECT_FALSE(ParseViewState(record)) << what;
    }
}

TEST(ViewState, StoredUnderTheFolderId)
{
    test::Sandbox sandbox;
    std::string const id = "{B3F1E0C2-0000-4000-8000-000000000001}";
    // Before any write, the read gives nothing rather than an error.
    EXPECT_FALSE(ReadViewStateRecord(id));
    ASSERT_TRUE(WriteViewStateRecord(id, Sample));
    EXPECT_EQ(test::OpenKey(ViewStateKeyPath).ReadBinary(id).Value, SampleBytes);
    EXPECT_EQ(ReadViewStateRecord(id), Sample);

    auto key = test::OpenKey(ViewStateKeyPath);
    // A value of the wrong type, or an empty binary value, also reads as absent.
    key.WriteString(id, "not a record");
    EXPECT_FALSE(ReadViewStateRecord(id));
    key.WriteBinary(id, {});
    EXPECT_FALSE(ReadViewStateRecord(id));
}

} // namespace
} // namespace qx::explorer
