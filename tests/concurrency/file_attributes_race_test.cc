// Threads setting attributes of one entry at once: every write reads, changes and replaces the
// whole side file, so without the one lock a writer would lose the others' values.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/file_attributes.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

TEST(FileAttributesRaceTest, WritersOfDifferentNamesNeverLoseEachOthersValues)
{
    test::Sandbox sandbox;
    auto const folder = test::MakeFolder("Flow");
    {
        folder->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = true; });
    }
    auto const entry = TVaskFile::Create(folder, test::SearchRecAt("a.mp3", test::At(2004, 1, 1)), "\\");
    constexpr int Writers = 4;
    constexpr int Rounds = 50;
    {
        std::vector<std::jthread> writers;
        for (int w = 0; w < Writers; ++w)
        {
            writers.emplace_back(
                [&, w]
                {
                    for (int i = 0; i < Rounds; ++i)
                    {
                        SetAttribute(*entry, AttributesSection, "Name" + std::to_string(w), std::to_string(i));
                        (void)GetAttribute(*entry, AttributesSection, std::string("Name0"));
                    }
                });
        }
    }
    for (int w = 0; w < Writers; ++w)
    {
        EXPECT_EQ(GetAttribute(*entry, AttributesSection, "Name" + std::to_string(w)), std::to_string(Rounds - 1));
    }
}

} // namespace
} // namespace qx::automation
