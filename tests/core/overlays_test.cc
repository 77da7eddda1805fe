/*
 * Tests of TOverlayInfoList, the per-folder list of overlay entries keyed by MachineID. Remote
 * machines get slot indexes in the order they are added, while this machine's own ID gets index 0
 * without using up a slot. Entries are also loaded from the registry under the folder's OVERLAYS
 * key, and ones lacking a usable index are dropped. Each test opens a Sandbox before it builds a
 * list.
 */
#include "core/overlays.h"

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "core/utils.h"
#include "platform/registry.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

constexpr char const* Folder = "{0F0F0F0F-1111-4222-8333-444444444444}";
constexpr char const* Remote1 = "{11111111-0000-4000-8000-000000000001}";
constexpr char const* Remote2 = "{22222222-0000-4000-8000-000000000002}";

// Writes one overlay key at Path. A negative Index leaves the Index value out entirely, which is
// how the load test makes an entry with no index; Path is stored as "/p/" plus Computer.
void WriteOverlay(std::string const& path, std::int32_t index, std::string const& computer)
{
    auto key = platform::RegistryKey::Open(path, true);
    ASSERT_TRUE(key);
    if (index >= 0)
    {
        key->WriteInteger("Index", index);
    }
    key->WriteString("ComputerName", computer);
    key->WriteString("Path", "/p/" + computer);
}

TEST(OverlayInfoList, WithoutKeysRemoteMachinesTakeSlotsInOrderAndThisMachineNone)
{
    test::Sandbox sandbox;
    TOverlayInfoList list(Folder);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.FindOrAdd(Remote1, "one", "")->Index, 0);
    // This machine answers with index 0 yet takes no slot, so Remote2 below still gets 1 rather
    // than 2.
    EXPECT_EQ(list.FindOrAdd(GetGlobalId(), "me", "")->Index, 0);
    EXPECT_EQ(list.FindOrAdd(Remote2, "two", "")->Index, 1);
    EXPECT_EQ(list.FindOrAdd(Remote1, "renamed", "")->ComputerName, "one"); // kept, with its slot
    // Lookup compares ID text, not pointers: an equal literal finds Remote1's entry, while one
    // differing in the last digit finds nothing.
    EXPECT_EQ(list.Find("{11111111-0000-4000-8000-000000000001}"), list.Find(Remote1));
    EXPECT_EQ(list.Find("{11111111-0000-4000-8000-00000000000a}"), nullptr);
}

TEST(OverlayInfoList, LoadsOtherMachinesAndThisMachinesNumberedEntriesAndSkipsBrokenOnes)
{
    test::Sandbox sandbox;
    std::string const base = std::string(platform::ProductKeyPath) + "\\Shares\\" + Folder + "\\OVERLAYS\\";
    WriteOverlay(base + Remote1, 5, "one");
    WriteOverlay(base + Remote2, -1, "no index"); // left out
    // This machine's entries sit one level deeper, under a numbered subkey of its own ID; the "x"
    // subkey below is not a number.
    WriteOverlay(base + GetGlobalId() + "\\3", 7, "mine");
    WriteOverlay(base + GetGlobalId() + "\\x", 8, "not a number"); // left out

    TOverlayInfoList list(Folder);
    ASSERT_EQ(list.Count(), 2u); // in the registry's order, which depends on the MachineIDs
    ASSERT_NE(list.Find(Remote1), nullptr);
    EXPECT_EQ(*list.Find(Remote1), (TOverlayInfo{ 5, Remote1, "one", "/p/one" }));
    ASSERT_NE(list.Find(GetGlobalId()), nullptr);
    EXPECT_EQ(*list.Find(GetGlobalId()), (TOverlayInfo{ 7, GetGlobalId(), "mine", "/p/mine" }));
    // A new remote machine counts the listed remote entries.
    EXPECT_EQ(list.FindOrAdd(Remote2, "two", "")->Index, 1);
}

TEST(OverlayInfoList, AMachineHasOneEntryWhateverTheCaseOfItsIdAndTheEntriesAreBounded)
{
    test::Sandbox sandbox;
    TOverlayInfoList list(Folder);
    std::string const upper = "{ABCDEF00-0000-4000-8000-0000000000AB}";
    std::string const lower = "{abcdef00-0000-4000-8000-0000000000ab}";
    std::string const mixed = "{AbCdEf00-0000-4000-8000-0000000000aB}";
    ASSERT_NE(list.FindOrAdd(upper, "one", ""), nullptr);
    EXPECT_EQ(list.FindOrAdd(lower, "one", ""), list.Find(upper));
    EXPECT_EQ(list.FindOrAdd(mixed, "one", ""), list.Find(upper));
    EXPECT_EQ(list.Count(), 1u);

    // Fills the list to MaxMachines with distinct hex IDs, for example i = 10 gives
    // "{0000000A-0000-4000-8000-000000000000}".
    for (std::size_t i = 1; i < MaxMachines; ++i)
    {
        ASSERT_NE(list.FindOrAdd(Printf("{%08zX-0000-4000-8000-000000000000}", i), "many", ""), nullptr);
    }
    // Once full, a new machine gets nullptr and the count stays at MaxMachines.
    EXPECT_EQ(list.FindOrAdd("{FFFFFFFF-0000-4000-8000-000000000000}", "late", ""), nullptr);
    EXPECT_EQ(list.Count(), MaxMachines);
    ASSERT_NE(list.FindOrAdd(lower, "one", ""), nullptr); // a known machine keeps its slot
    EXPECT_EQ(list.FindOrAdd(lower, "one", "")->Index, 0);
}

} // namespace
} // namespace qx
