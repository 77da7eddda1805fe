/*
 * Checks that VersionText leaves out a zero third field and a zero build, and that the compiled-in
 * version reads "1.0 Build 1".
 */
#include "platform/version.h"

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

TEST(VersionText, LeavesOutZeroReleaseAndBuild)
{
    struct Case
    {
        FileVersion Version;
        char const* Text;
    };
    // {1, 0, 0, 0} gives "1.0": the zero minor stays, and only the last two fields drop out when
    // zero.
    Case const cases[] = {
        { { 2, 1, 3, 7 }, "2.1.3 Build 7" },
        { { 2, 1, 0, 7 }, "2.1 Build 7" },
        { { 2, 1, 3, 0 }, "2.1.3" },
        { { 1, 0, 0, 0 }, "1.0" },
    };
    for (auto const& [version, text] : cases)
    {
        EXPECT_EQ(VersionText(version), text);
    }
}

TEST(VersionText, CompiledVersionIsTheProjectVersion)
{
    FileVersion const version = CompiledVersion();
    EXPECT_EQ(VersionText(version), "1.0 Build 1");
}

} // namespace
} // namespace qx::platform
