/*
 * These tests check how TQxHostCollection reads and writes its one-line text form, where entries
 * are separated by ";" and each is "host:port". The first test parses each case, checks the items,
 * and checks the text written back. The second test lists port texts that must raise
 * std::invalid_argument.
 */
#include "core/host_collection.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace qx
{
namespace
{

TEST(HostCollection, TextRoundTripsAndOddLinesFollowTheirRules)
{
    // Each case is the input line, the items expected in order, and the text ToText should give
    // back; a null Back means parsing must throw.
    struct Case
    {
        char const* Text;
        std::vector<TQxHostCollectionItem> Items;
        char const* Back;
    };
    Case const cases[] = {
        { "", {}, "" },
        { "gw1.example:3215;10.0.0.2:4000",
          { { 3215, "gw1.example" }, { 4000, "10.0.0.2" } },
          "gw1.example:3215;10.0.0.2:4000" },
        { "a:1;", { { 1, "a" } }, "a:1" }, // a final ";" adds nothing
        { "77", { { 77, "" } }, ":77" }, // no ":": the whole line is the port
        { "h:1:2", {}, nullptr }, // the port "1:2" is not a number
    };
    for (auto const& c : cases)
    {
        TQxHostCollection hosts;
        if (c.Back == nullptr)
        {
            EXPECT_THROW(hosts.FromText(c.Text), std::invalid_argument) << c.Text;
            // A parse that throws leaves a new collection with no items.
            EXPECT_EQ(hosts.Count(), 0u);
            continue;
        }
        hosts.FromText(c.Text);
        ASSERT_EQ(hosts.Count(), c.Items.size()) << c.Text;
        for (std::size_t i = 0; i < c.Items.size(); ++i)
        {
            EXPECT_EQ(hosts.Items(i), c.Items[i]) << c.Text;
        }
        EXPECT_EQ(hosts.ToText(), c.Back);
    }
}

TEST(HostCollection, BadPortsRaiseTheConversionError)
{
    // These inputs hold an empty item between semicolons, an empty port, a port that is not a
    // number, and a number too long to convert.
    for (char const* text : { "a:1;;b:2", "a:", "a:x", "a:99999999999" })
    {
        TQxHostCollection hosts;
        EXPECT_THROW(hosts.FromText(text), std::invalid_argument) << text;
    }
}

} // namespace
} // namespace qx
