/*
 * Tests TVaskFile entries and their TVaskFiles lists: how search records are stored, how version
 * times are derived, how Ids are built and kept in the global gQxFileIds index, and how versions
 * of one name from several machines merge into one listed entry with siblings. Further tests cover
 * key lookup after every kind of change, path building, tree locking and a sync request sent
 * through a folder's gateway session. Fixtures build a sandbox, pin the time zone so local-time
 * conversions repeat, and make a Pictures folder at /srv/pictures/. Reloads follow the order
 * MarkAllStale, AddOrReplace for each answering version, then EndUpdate, which drops whatever is
 * still stale.
 */
#include "core/vask_file.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/actions.h"
#include "core/client.h"
#include "core/envelope.h"
#include "core/file_ids.h"
#include "core/peer_queries.h"
#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using test::At;
using test::MakeFolder;
using test::MakeVersion;
using test::SearchRecAt;
using test::Version;

// Machine ids as braced GUID strings. The helpers below label a machine by the character after the
// brace ("A", "B", "C"), and version entries get owner paths such as /home/B/share/, as the path
// test shows.
constexpr char const* MachineA = "{A0000000-0000-4000-8000-00000000000A}";
constexpr char const* MachineB = "{B0000000-0000-4000-8000-00000000000B}";
constexpr char const* MachineC = "{C0000000-0000-4000-8000-00000000000C}";

// Members are built in order: the sandbox first, then the time zone, then the folder, so the
// folder is created under the pinned zone; destruction runs in reverse.
class VaskFileTest : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    // Berlin observes summer time, which one version-time case checks.
    test::ScopedTimeZone zone_{ "Europe/Berlin" };
    std::shared_ptr<TVaskFolder> folder_ = MakeFolder("Pictures", "/srv/pictures/");
};

// --- Find data and version times

TEST_F(VaskFileTest, SetSearchRecKeepsTheFindDataFieldsAndDropsTheLastAccessTime)
{
    // Every find-data field is set, last access included, and the block is encoded into the record
    // before Create sees it.
    platform::FindData found;
    found.Attributes = 0x21;
    found.CreationTime = 0x01D2030405060708ULL;
    found.LastAccessTime = 0x0102030405060708ULL;
    found.LastWriteTime = 0x01D9AABBCCDDEEFFULL;
    found.SizeHigh = 1;
    found.SizeLow = 0x00000203;
    found.FileName = "a.txt";
    TSearchRec rec;
    rec.Name = "a.txt";
    rec.Attr = 0x21;
    rec.FindData = platform::EncodeFindData(found);

    auto const entry = TVaskFile::Create(folder_, rec, "\\");

    // The expected block is all zeros except the fields copied from found, in little-endian order,
    // with the name starting at byte 44; Create has zeroed the last-access field.
    std::array<std::uint8_t, platform::FindDataSize> golden{};
    std::vector<std::uint8_t> const head = {
        0x21, 0x00, 0x00, 0x00, // attributes
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0xD2, 0x01, // creation
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // last access: not kept
        0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0xD9, 0x01, // last write
        0x01, 0x00, 0x00, 0x00, // size high
        0x03, 0x02, 0x00, 0x00, // size low
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // reserved
        'a',  '.',  't',  'x',  't', // long name at 44
    };
    std::copy(head.begin(), head.end(), golden.begin());
    EXPECT_EQ(entry->SearchRec().FindData, golden);
    // FindDataSize64 joins the high and low words: (1 << 32) + 0x203 = 0x100000203.
    EXPECT_EQ(FindDataSize64(entry->SearchRec().FindData), 0x100000203ULL);
}

// VersionTime rounds down to even seconds, as DOS file times do: 31.7 s becomes 30 and 59.999 s
// becomes 58, while an exact even second stays. Times outside the DOS range of 1980 to 2107 give
// -1, and so does an all-zero find-data block.
TEST_F(VaskFileTest, VersionTimesGoInTwoSecondStepsWithinTheDosRange)
{
    struct Case
    {
        platform::TDateTime Written;
        double Expected;
    };
    Case const cases[] = {
        { At(2026, 3, 4, 10, 20, 31, 700), At(2026, 3, 4, 10, 20, 30) },
        { At(2026, 3, 4, 10, 20, 30), At(2026, 3, 4, 10, 20, 30) },
        { At(2026, 7, 1, 23, 59, 59, 999), At(2026, 7, 1, 23, 59, 58) }, // summer time
        { At(1979, 12, 31, 23, 0, 0), -1.0 }, // before DOS times
        { At(2108, 1, 1, 0, 0, 0), -1.0 }, // after them
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(VersionTime(SearchRecAt("x", c.Written).FindData), c.Expected) << c.Written;
    }
    std::array<std::uint8_t, platform::FindDataSize> const empty{};
    EXPECT_EQ(VersionTime(empty), -1.0);
}

// --- Identity and the Id index

TEST_F(VaskFileTest, EntriesFromSearchRecordsAreFoundByTheMD5OfTheirJunctionCopy)
{
    // The cache name joins the junction path, the folder name and the relative path with its
    // backslashes turned into slashes. The Id is the MD5 of that name, and creating the entry from
    // a search record registers it in the global index.
    auto const entry = TVaskFile::Create(folder_, SearchRecAt("b.jpg", At(2026, 1, 1)), "\\Sub\\");
    EXPECT_EQ(entry->GetCacheFileName(), GetJunctionPath() + "Pictures/Sub/b.jpg");
    EXPECT_EQ(entry->Id(), StringMD5(entry->GetCacheFileName()));
    EXPECT_EQ(gQxFileIds.Find(entry->Id()), entry);

    // Created without a search record, the entry gets no slot and its Id finds nothing.
    auto const fresh = TVaskFile::Create(folder_);
    EXPECT_EQ(fresh->IndexSlot(), TQxFileIds::NoSlot);
    EXPECT_EQ(gQxFileIds.Find(fresh->Id()), nullptr);

    // A folder is found by its FolderID, in any letter case.
    std::string lower = folder_->Id();
    for (char& c : lower)
    {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(gQxFileIds.Find(lower), folder_);
}

TEST_F(VaskFileTest, ATreeKeptOutOfTheIndexMakesTheSameIdsOnlyWhenAsked)
{
    // KeepOutOfIndex stops this folder's entries from taking slots, so the global count stays put.
    // The Id is still computed the same way when asked and follows a rename, but it is never
    // findable in the index.
    auto const listing = MakeFolder("Pictures", "/srv/pictures/");
    listing->KeepOutOfIndex();
    std::size_t const before = gQxFileIds.Count();
    auto const entry = TVaskFile::Create(listing, SearchRecAt("b.jpg", At(2026, 1, 1)), "\\Sub\\");
    EXPECT_EQ(entry->IndexSlot(), TQxFileIds::NoSlot);
    EXPECT_EQ(gQxFileIds.Count(), before);
    EXPECT_EQ(entry->Id(), StringMD5(GetJunctionPath() + "Pictures/Sub/b.jpg"));
    EXPECT_EQ(gQxFileIds.Find(entry->Id()), nullptr);
    // Renamed: the Id follows the new name.
    auto rec = entry->GetSearchRec();
    rec.Name = "c.jpg";
    entry->SetSearchRec(rec);
    EXPECT_EQ(entry->Id(), StringMD5(GetJunctionPath() + "Pictures/Sub/c.jpg"));
    EXPECT_EQ(gQxFileIds.Count(), before);
}

TEST_F(VaskFileTest, AfterAnExchangeEachEntryKeepsOneSlotAndFreeingTheSiblingLeavesNoneBehind)
{
    // The index is process-wide, so the test checks differences from the starting count.
    std::size_t const before = gQxFileIds.Count();
    auto& dir = folder_->Files();
    // Two versions of "x" whose junction copies differ (one lists it under another directory),
    // so their Ids differ.
    dir.AddOrReplace(MakeVersion(folder_, "x", { MachineA, At(2026, 1, 1) }));
    Version newer{ MachineB, At(2026, 2, 1) };
    newer.RelativePath = "\\Other\\";
    auto b = MakeVersion(folder_, "x", newer);
    std::string const id_b = b->Id();
    // listed is the object that stays in the list; its data changes when a newer version arrives.
    auto const listed = dir.Item(0);
    std::string const id_a = listed->Id();
    ASSERT_NE(id_a, id_b);

    // B is newer, so the listed object takes over B's data and Id, and A's former data moves into
    // a sibling; each keeps its own slot, and id_b now maps to the listed object. The call returns
    // true because B brings an Id the list lacked, whereas a newer version with the same Id makes
    // it return false.
    EXPECT_TRUE(dir.AddOrReplace(std::move(b)));
    ASSERT_EQ(listed->Siblings().Count(), 1u);
    {
        auto const sibling = listed->Siblings().Item(0);
        EXPECT_EQ(listed->Id(), id_b);
        EXPECT_EQ(sibling->Id(), id_a);
        EXPECT_NE(listed->IndexSlot(), sibling->IndexSlot());
        EXPECT_EQ(gQxFileIds.IdOf(listed->IndexSlot()), id_b);
        EXPECT_EQ(gQxFileIds.IdOf(sibling->IndexSlot()), id_a);
    }
    EXPECT_EQ(gQxFileIds.Find(id_b), listed);
    // Two more slots than at the start, one for each version.
    EXPECT_EQ(gQxFileIds.Count(), before + 2);

    // The next reload hears only from B: A's version goes, and with it exactly its own slot.
    dir.MarkAllStale();
    dir.AddOrReplace(MakeVersion(folder_, "x", newer));
    dir.EndUpdate();
    // EndUpdate drops the stale sibling from A and frees exactly its slot; B's entry stays listed
    // and indexed.
    EXPECT_EQ(listed->Siblings().Count(), 0u);
    EXPECT_EQ(gQxFileIds.Find(id_b), listed);
    EXPECT_EQ(gQxFileIds.Find(id_a), nullptr);
    EXPECT_EQ(gQxFileIds.Count(), before + 1);
}

// --- Version comparison

TEST_F(VaskFileTest, CompareVersionsDecidesByTimeThenLocalThenCached)
{
    platform::TDateTime const t = At(2026, 5, 5, 8, 0, 0);
    // TDateTime counts days, so one second is 1/86400 of a day.
    double const second = 1.0 / 86400;
    struct Side
    {
        double Time;
        double Offset = 0;
        bool Local = false;
        bool Cached = false;
        bool Directory = false;
    };
    struct Case
    {
        char const* What;
        Side A;
        Side B;
        int Expected;
    };
    // -1 means A wins, 1 means B wins, 0 a tie. Times 1 s apart tie while 4 s apart decide; B's
    // clock offset lets a version whose own time is an hour older win. On equal times a local side
    // wins, and if both are local A wins; cached copies break ties the same way. When A is a
    // directory the hour's difference is ignored: B wins only by being local, else they tie.
    Case const cases[] = {
        { "newer A", { t + 4 * second }, { t }, -1 },
        { "newer B", { t }, { t + 4 * second }, 1 },
        { "within two seconds", { t + 1 * second }, { t }, 0 },
        { "B's clock is an hour behind", { t }, { t - 3600 * second, 3601 * second }, 1 },
        { "equal times, A local", { t, 0, true }, { t, 0, true }, -1 },
        { "equal times, B local", { t }, { t, 0, true }, 1 },
        { "equal times, A cached", { t, 0, false, true }, { t, 0, false, true }, -1 },
        { "equal times, B cached", { t }, { t, 0, false, true }, 1 },
        { "equal remote, not cached", { t }, { t }, 0 },
        { "directory A: the tie-breaks decide", { t, 0, false, false, true }, { t + 3600 * second, 0, true }, 1 },
        { "directory A, neither local", { t, 0, false, false, true }, { t + 3600 * second }, 0 },
    };
    int n = 0;
    for (auto const& c : cases)
    {
        auto make = [&](Side const& side, std::string const& name)
        {
            // Each case uses fresh names so entries and cache files from earlier cases cannot
            // collide.
            auto entry = TVaskFile::Create(folder_, SearchRecAt(name, side.Time, 10, side.Directory), "\\");
            entry->IsLocal = side.Local;
            entry->ClockOffset = side.Offset;
            // A cached side gets a ten-byte temp copy stamped with its version time.
            if (side.Cached)
            {
                std::ofstream(entry->TempPathName()) << "0123456789";
                EXPECT_TRUE(platform::SetLastWriteTime(entry->TempPathName(), platform::FromDateTime(side.Time)));
            }
            return entry;
        };
        ++n;
        auto const a = make(c.A, "a" + std::to_string(n));
        auto const b = make(c.B, "b" + std::to_string(n));
        EXPECT_EQ(TVaskFile::CompareVersions(*a, *b), c.Expected) << c.What;
    }
}

// --- Merging and reloads

class ReloadTest : public VaskFileTest
{
protected:
    TVaskFiles& Dir()
    {
        return folder_->Files();
    }

    bool Merge(std::string const& name, Version const& version)
    {
        // Returns what AddOrReplace returns: true for a name or Id the list did not have yet.
        return Dir().AddOrReplace(MakeVersion(folder_, name, version));
    }

    std::vector<std::string> Shown() const
    {
        std::vector<std::string> shown;
        for (auto const& entry : folder_->Files().Items())
        {
            // Each entry is shown as name@letter, the letter being the character after the brace
            // of its machine id.
            shown.push_back(entry->GetName() + "@" + entry->MachineID.substr(1, 1));
        }
        return shown;
    }

    // Labels the siblings of the entry at index by the same machine letters, in sibling order.
    std::vector<std::string> SiblingsOf(std::size_t index) const
    {
        std::vector<std::string> machines;
        for (auto const& sibling : folder_->Files().Item(index)->Siblings().Items())
        {
            machines.push_back(sibling->MachineID.substr(1, 1));
        }
        return machines;
    }

    platform::TDateTime day1_ = At(2026, 1, 1);
    platform::TDateTime day2_ = At(2026, 1, 2);
    platform::TDateTime day3_ = At(2026, 1, 3);
};

TEST_F(ReloadTest, TheListedEntryShowsTheNewestOfThreeMachines)
{
    // A, then newer B, then newest C: the listed entry ends up showing C and the displaced
    // versions stay as siblings in the order A, B. Only the new name notes.txt returns true.
    EXPECT_TRUE(Merge("report.doc", { MachineA, day1_ }));
    EXPECT_FALSE(Merge("report.doc", { MachineB, day2_ })); // same Id, newer version shown
    EXPECT_FALSE(Merge("report.doc", { MachineC, day3_ }));
    EXPECT_TRUE(Merge("notes.txt", { MachineB, day1_ }));

    EXPECT_EQ(Shown(), (std::vector<std::string>{ "report.doc@C", "notes.txt@B" }));
    EXPECT_EQ(SiblingsOf(0), (std::vector<std::string>{ "A", "B" }));
}

TEST_F(ReloadTest, AVersionFromTheListedMachineBecomesASiblingAndASameOwnerPathReplacesOne)
{
    // Even an older version from A, the listed machine, is kept as a sibling rather than compared
    // with the listed entry.
    Merge("a.txt", { MachineA, day2_ });
    Merge("a.txt", { MachineA, day1_ }); // the listed entry is never matched by machine
    EXPECT_EQ(SiblingsOf(0), (std::vector<std::string>{ "A" }));

    Version same_path{ MachineB, day1_ }; // B offers the file under A's owner path
    same_path.RemoteHomePath = "/home/A/share/";
    // B's version carries the same owner path as A's sibling, so it replaces that sibling instead
    // of adding one; the listed entry is untouched.
    Merge("a.txt", same_path);
    EXPECT_EQ(SiblingsOf(0), (std::vector<std::string>{ "B" }));
    EXPECT_EQ(Shown(), (std::vector<std::string>{ "a.txt@A" }));
}

TEST_F(ReloadTest, AReloadWithoutOneMachineDropsItsVersionsAndItsOwnFiles)
{
    // Before the reload B is listed for shared.txt with A as sibling, and B alone owns only-b.txt.
    Merge("shared.txt", { MachineA, day1_ });
    Merge("shared.txt", { MachineB, day2_ });
    Merge("only-b.txt", { MachineB, day1_ });

    Dir().MarkAllStale();
    Merge("shared.txt", { MachineA, day1_ });
    Dir().EndUpdate();

    // B did not answer, so its version and only-b.txt are gone, and A's answer leaves A listed
    // with no siblings.
    EXPECT_EQ(Shown(), (std::vector<std::string>{ "shared.txt@A" }));
    EXPECT_TRUE(SiblingsOf(0).empty());
}

TEST_F(ReloadTest, AnAnsweringVersionIsNeverSwappedWithAStaleSiblingThatEndUpdateDrops)
{
    Merge("plan.txt", { MachineA, day2_ });
    Merge("plan.txt", { MachineB, day1_ });
    EXPECT_EQ(Shown(), (std::vector<std::string>{ "plan.txt@A" }));

    // A answers with an older copy than B's; B does not answer at all.
    Dir().MarkAllStale();
    Merge("plan.txt", { MachineA, At(2025, 12, 1) });
    Dir().EndUpdate();

    ASSERT_EQ(Shown(), (std::vector<std::string>{ "plan.txt@A" }));
    // A's older answer stays listed and current; B's newer but stale sibling is dropped rather
    // than shown.
    EXPECT_EQ(Dir().Item(0)->UpdateState, UpdateCurrent);
    EXPECT_TRUE(SiblingsOf(0).empty());
}

TEST_F(ReloadTest, GetNewerExchangesWithTheFirstNewerCurrentSiblingOnly)
{
    Merge("f", { MachineA, day2_ });
    Merge("f", { MachineB, day1_ });
    Merge("f", { MachineC, day1_ });
    auto const listed = Dir().Item(0);
    // Only the last sibling is newer.
    {
        // The sibling's record is edited in place with the tree guard held.
        auto const lock = listed->Guard();
        listed->Siblings().Item(1)->MutableSearchRec() = SearchRecAt("f", day3_);
    }
    // Only C is now newer than the listed A, so GetNewer swaps with it: the listed entry shows C
    // and A takes C's former place, giving B, A.
    listed->GetNewer();
    EXPECT_EQ(listed->MachineID, MachineC);
    EXPECT_EQ(SiblingsOf(0), (std::vector<std::string>{ "B", "A" }));
}

TEST_F(ReloadTest, VersionsFromMoreMachinesThanTheBoundAreDropped)
{
    // Each machine gets its own owner path so no version replaces another; of MaxSiblings + 5
    // equal versions, one is listed and the rest are offered as siblings until the cap.
    for (std::size_t i = 0; i < MaxSiblings + 5; ++i)
    {
        char machine[40];
        // i + 1 in eight hex digits keeps every machine id distinct.
        std::snprintf(machine, sizeof machine, "{%08zX-0000-4000-8000-000000000000}", i + 1);
        Version version{ machine, day1_ };
        version.RemoteHomePath = "/home/" + std::to_string(i) + "/";
        Merge("popular.txt", version);
    }
    EXPECT_EQ(Dir().Item(0)->Siblings().Count(), MaxSiblings);
}

TEST_F(ReloadTest, NamesThatDifferInLetterCaseAreDifferentFiles)
{
    // Keys compare with letter case, so README gets its own entry and the lowercase lookup finds
    // neither.
    EXPECT_TRUE(Merge("Readme", { MachineA, day1_ }));
    EXPECT_TRUE(Merge("README", { MachineB, day1_ }));
    EXPECT_EQ(Dir().Count(), 2u);
    EXPECT_EQ(Dir().IndexOfKey("README"), 1);
    EXPECT_EQ(Dir().IndexOfKey("readme"), -1);
}

// --- Lookup by key

class KeyLookupTest : public VaskFileTest
{
protected:
    TVaskFiles& Dir()
    {
        return folder_->Files();
    }

    std::shared_ptr<TVaskFile> Entry(std::string const& name, Version const& version = { MachineA, At(2026, 1, 1) })
    {
        return MakeVersion(folder_, name, version);
    }

    // A second tree, used to append an entry whose parent lies outside this list.
    std::shared_ptr<TVaskFolder> other_ = MakeFolder("Other");
};

TEST_F(KeyLookupTest, TheFirstEntryOfAKeyIsFoundAfterEveryKindOfChange)
{
    struct Step
    {
        char const* What;
        std::function<void()> Change;
        std::vector<std::pair<std::string, int>> Found;
    };
    // Each step changes the list, then checks the first index of some keys, -1 meaning absent. A
    // key is the name after its last backslash or slash, so "sub\\b" and "deep/c" repeat b and c,
    // and looking up the whole "sub\\b" fails. After a delete, later entries shift down and a
    // repeated key resolves to its next copy. Renames via Assign, SetSearchRec, MutableSearchRec
    // under the guard, GetNewer, or on a foreign entry must all reach the key lookup.
    Step const steps[] = {
        { "appended, two keys repeated behind a directory part",
          [&]
          {
              for (char const* name : { "a", "b", "sub\\b", "c", "deep/c" })
              {
                  Dir().Add(Entry(name));
              }
          },
          { { "a", 0 }, { "b", 1 }, { "c", 3 }, { "sub\\b", -1 }, { "B", -1 }, { "z", -1 } } },
        { "the first of a repeated key deleted", [&] { Dir().Delete(1); }, { { "a", 0 }, { "b", 1 }, { "c", 2 } } },
        { "a repeat appended stays behind the first", [&] { Dir().Add(Entry("a")); }, { { "a", 0 }, { "c", 2 } } },
        { "the first entry deleted", [&] { Dir().Delete(0); }, { { "a", 3 }, { "b", 0 }, { "c", 1 } } },
        { "a new name merged", [&] { EXPECT_TRUE(Dir().AddOrReplace(Entry("d"))); }, { { "d", 4 }, { "a", 3 } } },
        { "renamed by Assign", [&] { Dir().Item(1)->Assign(*Entry("e")); }, { { "c", 2 }, { "e", 1 } } },
        { "renamed by SetSearchRec",
          [&] { Dir().Item(2)->SetSearchRec(SearchRecAt("f", At(2026, 1, 1))); },
          { { "c", -1 }, { "f", 2 } } },
        { "renamed through MutableSearchRec",
          [&]
          {
              auto const lock = folder_->Guard();
              Dir().Item(0)->MutableSearchRec().Name = "g";
          },
          { { "b", -1 }, { "g", 0 } } },
        { "a newer version of a listed name shown, another refreshed while stale",
          [&]
          {
              EXPECT_FALSE(Dir().AddOrReplace(Entry("f", { MachineB, At(2026, 2, 1) })));
              Dir().Item(3)->UpdateState = UpdateStale;
              Dir().AddOrReplace(Entry("a", { MachineC, At(2026, 1, 1) }));
          },
          { { "f", 2 }, { "a", 3 }, { "g", 0 } } },
        { "stale entries removed",
          [&]
          {
              Dir().MarkAllStale();
              Dir().AddOrReplace(Entry("f"));
              Dir().AddOrReplace(Entry("a"));
              Dir().EndUpdate();
          },
          { { "f", 0 }, { "a", 1 }, { "g", -1 }, { "e", -1 }, { "d", -1 } } },
        { "renamed by GetNewer to a newer sibling's name",
          [&]
          {
              auto const listed = Dir().Item(1);
              listed->Siblings().Add(Entry("h", { MachineB, At(2026, 3, 1) }));
              listed->GetNewer();
          },
          { { "a", -1 }, { "h", 1 }, { "f", 0 } } },
        { "an entry of another tree appended and renamed",
          [&]
          {
              auto const foreign = MakeVersion(other_, "x", { MachineA, At(2026, 1, 1) });
              Dir().Add(foreign);
              // The foreign entry is keyed in this list as soon as it is added, before it is
              // renamed.
              EXPECT_EQ(Dir().IndexOfKey("x"), 2);
              foreign->SetSearchRec(SearchRecAt("y", At(2026, 1, 1)));
          },
          { { "x", -1 }, { "y", 2 }, { "h", 1 } } },
        { "cleared", [&] { Dir().Clear(); }, { { "f", -1 }, { "h", -1 }, { "y", -1 } } },
        { "appended after clearing", [&] { Dir().Add(Entry("f")); }, { { "f", 0 } } },
    };
    for (auto const& step : steps)
    {
        step.Change();
        for (auto const& [key, index] : step.Found)
        {
            EXPECT_EQ(Dir().IndexOfKey(key), index) << step.What << ": " << key;
        }
    }
    // Clearing removed everything, so only the entry appended after it remains.
    EXPECT_EQ(Dir().Count(), 1u);
}

TEST_F(KeyLookupTest, MergingAListedNameKeepsTheReplaceAndSiblingRules)
{
    // A day-2 version from A is listed first; B's older one becomes a sibling, then B's newest
    // replaces that sibling and is shown, pushing A into the siblings.
    Dir().AddOrReplace(Entry("n", { MachineA, At(2026, 1, 2) }));
    ASSERT_EQ(Dir().IndexOfKey("n"), 0);
    Dir().AddOrReplace(Entry("n", { MachineB, At(2026, 1, 1) })); // older: a sibling
    Dir().AddOrReplace(Entry("n", { MachineB, At(2026, 1, 3) })); // replaces B's sibling, shown
    Dir().AddOrReplace(Entry("m", { MachineC, At(2026, 1, 1) }));

    ASSERT_EQ(Dir().Count(), 2u);
    auto const listed = Dir().Item(0);
    EXPECT_EQ(listed->MachineID, MachineB);
    ASSERT_EQ(listed->Siblings().Count(), 1u);
    EXPECT_EQ(listed->Siblings().Item(0)->MachineID, MachineA);
    // The sibling list answers key lookups as well.
    EXPECT_EQ(listed->Siblings().IndexOfKey("n"), 0);
    EXPECT_EQ(Dir().IndexOfKey("n"), 0);
    EXPECT_EQ(Dir().IndexOfKey("m"), 1);
}

// An entry that counts how often its name is built.
class CountedEntry : public TVaskFile
{
public:
    // The counter is shared by reference and must outlive the entry.
    CountedEntry(PrivateTag tag, std::size_t& builds)
        : TVaskFile(tag)
        , builds_(builds)
    {
    }

    // Builds a remote version like the test helpers do: not local, at the root relative path, with
    // owner path /home/<letter>/share/ and a search record at the version time. Initialize
    // attaches the parent first.
    static std::shared_ptr<TVaskFile> Create(
        std::shared_ptr<TVaskFile> const& parent,
        std::string const& name,
        Version const& version,
        std::size_t& builds)
    {
        auto entry = std::make_shared<CountedEntry>(PrivateTag{}, builds);
        entry->Initialize(parent);
        entry->MachineID = version.MachineID;
        entry->RemoteHomePath = "/home/" + version.MachineID.substr(1, 1) + "/share/";
        entry->IsLocal = false;
        entry->RelativePath = "\\";
        entry->SetSearchRec(SearchRecAt(name, version.Time));
        return entry;
    }

    // Every name build, including those made while merging, bumps the counter.
    std::string GetName() const override
    {
        ++builds_;
        return TVaskFile::GetName();
    }

private:
    std::size_t& builds_;
};

// A merge of new names may build each key about once (at most n), and a merge over listed names at
// most twice (2n). A cost that grew with the length of the list would break these bounds, and it
// would do so far more clearly with 3000 entries than with 300.
TEST_F(KeyLookupTest, MergingAListBuildsEachKeyAboutOnceNotOncePerListedEntry)
{
    for (std::size_t const n : { std::size_t{ 300 }, std::size_t{ 3000 } })
    {
        auto const folder = MakeFolder("Counted" + std::to_string(n));
        auto& files = folder->Files();
        std::size_t builds = 0;
        auto const merge = [&](Version const& version)
        {
            std::vector<std::shared_ptr<TVaskFile>> list;
            for (std::size_t i = 0; i < n; ++i)
            {
                list.push_back(CountedEntry::Create(folder, "f" + std::to_string(i), version, builds));
            }
            // Reset after building the list so the names built while creating entries are not
            // counted.
            builds = 0;
            for (auto& entry : list)
            {
                files.AddOrReplace(std::move(entry));
            }
            return builds;
        };

        EXPECT_LE(merge({ MachineA, At(2026, 1, 1) }), n) << "new names, " << n;
        EXPECT_LE(merge({ MachineB, At(2026, 1, 2) }), 2 * n) << "newer siblings shown, " << n;
        files.MarkAllStale();
        EXPECT_LE(merge({ MachineC, At(2026, 1, 3) }), 2 * n) << "a reload, " << n;
        files.EndUpdate();
        EXPECT_EQ(files.Count(), n);
        // After the reload the last key is still found at its own index.
        EXPECT_EQ(files.IndexOfKey("f" + std::to_string(n - 1)), static_cast<int>(n - 1));
    }
}

// --- Paths and the tree

TEST_F(VaskFileTest, PathsJoinTheFolderHomeTheOwnersHomeAndTheJunction)
{
    {
        // Extra local paths are a semicolon-separated list; together with the folder home they
        // make three local paths, so index 3 throws out_of_range, while a folder without extras
        // has one.
        folder_->ChangeSettings([&](FolderSettings& s) { s.Paths = "/srv/extra;/mnt/more/"; });
    }
    Version version{ MachineB, At(2026, 1, 1) };
    version.RelativePath = "\\Sub\\Deep\\";
    auto const entry = MakeVersion(folder_, "c.txt", version);
    std::string const junction = GetJunctionPath() + "Pictures/";

    // The relative path's backslashes become slashes and join the folder home, the owner's home
    // for the remote name, or the junction for the cache.
    EXPECT_EQ(entry->GetFolderPath(), "/srv/pictures/Sub/Deep/");
    EXPECT_EQ(entry->GetRemoteFileName(), "/home/B/share/Sub/Deep/c.txt");
    EXPECT_EQ(entry->GetCachePath(), junction + "Sub/Deep/");
    EXPECT_EQ(entry->GetCacheFileName(), junction + "Sub/Deep/c.txt");
    EXPECT_EQ(entry->GetLocalFileName(), "/srv/pictures/Sub/Deep/c.txt");
    EXPECT_EQ(folder_->GetCacheFileName(), junction);
    EXPECT_EQ(entry->GetLocalPathCount(), 3u);
    EXPECT_EQ(entry->GetLocalPath(2), "/mnt/more/");
    EXPECT_THROW(entry->GetLocalPath(3), std::out_of_range);
    EXPECT_EQ(MakeFolder("Other")->GetLocalPathCount(), 1u);

    // A directory's cache path ends in its own name and a slash, while its cache file name has no
    // trailing slash.
    auto const dir = TVaskFile::Create(folder_, SearchRecAt("Deep", At(2026, 1, 1), 0, true), "\\Sub\\");
    EXPECT_EQ(dir->GetCachePath(), junction + "Sub/Deep/");
    EXPECT_EQ(dir->GetCacheFileName(), junction + "Sub/Deep");
}

TEST_F(VaskFileTest, FindFileByPathWalksNamesWithCase)
{
    EXPECT_EQ(TVaskFile::FindFileByPath("\\Sub\\", folder_), nullptr); // no children yet
    auto const sub = TVaskFile::Create(folder_, SearchRecAt("Sub", At(2026, 1, 1), 0, true), "\\");
    folder_->Files().Add(sub);
    auto const deep = TVaskFile::Create(sub, SearchRecAt("Deep", At(2026, 1, 1), 0, true), "\\Sub\\");
    sub->Files().Add(deep);

    // A bare backslash names the root; each segment must match a child name exactly, letter case
    // included, so "\\sub\\" finds nothing.
    EXPECT_EQ(TVaskFile::FindFileByPath("\\", folder_), folder_);
    EXPECT_EQ(TVaskFile::FindFileByPath("\\Sub\\Deep\\", folder_), deep);
    EXPECT_EQ(TVaskFile::FindFileByPath("\\Sub\\", folder_), sub);
    EXPECT_EQ(TVaskFile::FindFileByPath("\\sub\\", folder_), nullptr);
    EXPECT_EQ(TVaskFile::FindFileByPath("\\Nope\\", folder_), nullptr);
    EXPECT_EQ(deep->Root(), folder_);
    EXPECT_EQ(deep->Parent(), sub);
}

TEST_F(VaskFileTest, SetLastPopulateStampsTheEntryAndItsAncestors)
{
    auto const sub = TVaskFile::Create(folder_, SearchRecAt("Sub", At(2026, 1, 1), 0, true), "\\");
    folder_->Files().Add(sub);
    // Stamping a child also gives the folder the same time and a tick.
    sub->SetLastPopulate(At(2026, 6, 1));
    EXPECT_EQ(folder_->LastPopulate, At(2026, 6, 1));
    EXPECT_TRUE(folder_->LastPopulateTick().has_value());
}

TEST_F(VaskFileTest, ClearCacheForgetsOnlyTheEntrysOwnListingTime)
{
    auto const sub = TVaskFile::Create(folder_, SearchRecAt("Sub", At(2026, 1, 1), 0, true), "\\");
    folder_->Files().Add(sub);
    sub->SetLastPopulate(At(2026, 6, 1));
    // ClearCache resets only this entry's time and tick; the folder keeps its own.
    sub->ClearCache();
    EXPECT_EQ(sub->LastPopulate, 0);
    EXPECT_FALSE(sub->LastPopulateTick().has_value());
    EXPECT_TRUE(folder_->LastPopulateTick().has_value());
}

TEST_F(VaskFileTest, TheTreeLockIsRealAndSharedByTheWholeFolder)
{
    auto const entry = TVaskFile::Create(folder_, SearchRecAt("x", At(2026, 1, 1)), "\\");
    entry->Lock();
    // try_lock runs on another thread, since a lock attempt from the owning thread would prove
    // nothing; it fails while the entry holds the lock, so entry and folder share one mutex.
    auto other = std::async(std::launch::async, [&] { return folder_->TreeMutexOf()->try_lock(); });
    EXPECT_FALSE(other.get());
    entry->UnLock();
}

TEST_F(VaskFileTest, AnEntryDroppedByTheListStaysReadableThroughASnapshot)
{
    folder_->Files().AddOrReplace(MakeVersion(folder_, "kept.txt", { MachineA, At(2026, 1, 1) }));
    // The snapshot holds its own references, so the entry stays readable after EndUpdate drops it
    // from the list.
    auto const snapshot = folder_->Files().Items();
    folder_->Files().MarkAllStale();
    folder_->Files().EndUpdate();
    EXPECT_EQ(folder_->Files().Count(), 0u);
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0]->GetName(), "kept.txt");
}

TEST(SyncWithPeersTest, ALoggedOnFolderAsksTheMachineThroughItsGatewaySessionWithoutWaiting)
{
    test::Sandbox sandbox;
    test::FakeGateway gateway;
    constexpr char const* FolderId = "{5EC0A7E1-0000-4000-8000-000000000001}";
    constexpr char const* Peer = "{5EC0A7E1-0000-4000-8000-0000000000AA}";
    {
        // Registry values describe the share, pointing its host and port at the fake gateway so
        // TRVaskFolder::Create can reach it.
        auto key = platform::RegistryKey::Open(ShareKeyPath(FolderId), true);
        ASSERT_TRUE(key);
        key->WriteString("Name", "Shared");
        key->WriteString("HomePath", "/srv/shared");
        key->WriteString("Host", test::FakeGateway::Host());
        key->WriteInteger("Port", gateway.Port());
    }
    ListingTimings timings;
    // Fast endpoint timings keep the connection steps short.
    timings.Endpoint = test::FastEndpointTimings();
    auto const folder = TRVaskFolder::Create(FolderId, timings);
    Version version{ "{5EC0A7E1-0000-4000-8000-0000000000BB}", At(2026, 1, 1), true };
    version.RelativePath = "\\Sub\\";
    std::shared_ptr<TVaskFile> entry;
    {
        // The entry is created and added under the folder guard.
        auto const lock = folder->Guard();
        entry = MakeVersion(folder, "a.txt", version);
        folder->Files().Add(entry);
    }
    auto const client = folder->Client();
    ASSERT_TRUE(client);
    client->SetActive(true);
    ASSERT_TRUE(client->GetActive());

    entry->SyncWithPeers(Peer); // not logged on: nothing
    folder->LoggedOn = true;
    // Once logged on, the request is sent without waiting for a reply, so the test waits until the
    // gateway has received one ACTION_SYNC_FILE.
    entry->SyncWithPeers(Peer);
    ASSERT_TRUE(gateway.WaitForReceived(1, ACTION_SYNC_FILE));
    auto const sent = gateway.Received(ACTION_SYNC_FILE);
    ASSERT_EQ(sent.size(), 1u);
    MemoryStream body{ sent[0].Body };
    // The body starts with a redirect header naming the peer with 0, then a record of the folder
    // id, the file's full path under HomePath and its relative path.
    EXPECT_EQ(ReadRedirectHeader(body), (RedirectHeader{ Peer, 0 }));
    EXPECT_EQ(ReadSyncFile(body), (SyncFileRecord{ FolderId, "/srv/shared/Sub/a.txt", "\\Sub\\" }));
    // The client is deactivated and the global client list cleared so later tests start without
    // it.
    client->SetActive(false);
    gQxClients.Clear();
}

} // namespace
} // namespace qx
