/*
 * Checks, without any window, the conversions between a folder's values and its editing record,
 * the port parser, attribute line handling and program settings in the registry. ReadFolderEdit
 * and WriteFolderEdit are used as a pair: read a fake folder, change the record, write it back and
 * inspect the fake. Each program settings case runs in its own sandbox, so registry writes do not
 * carry over between cases.
 */
#include "explorer/preferences_values.h"

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "platform/registry.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolder;

TEST(PreferencesValues, FolderLoadAndApply)
{
    struct Case
    {
        bool Owner;
        std::int32_t BrowseMethod;
        std::int32_t CollaborationMethod;
        std::int32_t BrowseLevel;
        std::int32_t CollaborationLevel;
        std::string Hosts;
        std::vector<THostRow> Rows;
    };
    // Each row gives the owner flag, the browse and collaboration logon methods, their policy
    // levels, and the hosts text with the rows it must parse into. An entry without a colon, as
    // 5000, gives an empty host, and only the first colon splits the entry, so h:p:q gives h and
    // p:q.
    Case const cases[] = {
        { true, 0, 1, 1, 4, "", {} },
        { true, 1, 0, 4, 3, "a:1;b:2", { { "a", "1" }, { "b", "2" } } },
        { false, 2, 3, 2, 1, "gw.example:4000;5000", { { "gw.example", "4000" }, { "", "5000" } } },
        { false, 3, 2, 3, 2, "h:p:q", { { "h", "p:q" } } },
    };
    for (auto const& c : cases)
    {
        auto folder = platform::MakeComObject<FakeFolder>();
        folder->FolderOwner = c.Owner;
        folder->Name = "Photos";
        folder->Host = "gw";
        folder->Port = 3215;
        folder->PassiveLogonMethod = c.BrowseMethod;
        folder->ActiveLogonMethod = c.CollaborationMethod;
        folder->PassivePolicyAccess = c.BrowseLevel;
        folder->ActivePolicyAccess = c.CollaborationLevel;
        folder->Hosts = c.Hosts;
        folder->Attributes = "Size;S;M;L|Colour;Red|";

        TFolderEdit edit = ReadFolderEdit(*folder);
        EXPECT_EQ(edit.Owner, c.Owner);
        // An odd method means the password is on: 1 and 3 check the box, 0 and 2 do not.
        EXPECT_EQ(edit.BrowsePasswordOn, c.BrowseMethod % 2 == 1) << c.BrowseMethod;
        EXPECT_EQ(edit.CollaborationPasswordOn, c.CollaborationMethod % 2 == 1);
        // Schemes count from 0 where policy levels count from 1, so level 4 shows as scheme 3.
        EXPECT_EQ(edit.BrowseScheme, c.BrowseLevel - 1);
        EXPECT_EQ(edit.CollaborationScheme, c.CollaborationLevel - 1);
        EXPECT_EQ(edit.Hosts, c.Rows) << c.Hosts;
        EXPECT_EQ(edit.Port, "3215");

        // Unchanged values write back as they were read, a password method as method 1.
        EXPECT_FALSE(WriteFolderEdit(*folder, edit));
        EXPECT_EQ(folder->Saves, 1);
        // The written method keeps only its lowest bit, so 3 becomes 1 and 2 becomes 0.
        EXPECT_EQ(folder->PassiveLogonMethod, c.BrowseMethod % 2);
        EXPECT_EQ(folder->ActiveLogonMethod, c.CollaborationMethod % 2);
        EXPECT_EQ(folder->PassivePolicyAccess, c.BrowseLevel);
        EXPECT_EQ(folder->ActivePolicyAccess, c.CollaborationLevel);
        EXPECT_EQ(folder->Attributes, "Size;S;M;L|Colour;Red|");

        // Only an owner's alternative gateways are written.
        edit.Hosts.push_back({ "alt", "4001" });
        // A port text that does not parse leaves the folder's port as it was, 3215.
        edit.Port = "not a number";
        EXPECT_FALSE(WriteFolderEdit(*folder, edit));
        EXPECT_EQ(folder->Port, 3215);
        EXPECT_EQ(folder->Hosts, c.Owner ? JoinHosts(edit.Hosts) : c.Hosts);
        edit.HomePath = "/elsewhere";
        EXPECT_TRUE(WriteFolderEdit(*folder, edit));
    }
}

TEST(PreferencesValues, APortTextThatNamesNoPortTakesTheFallback)
{
    struct Case
    {
        char const* Text;
        std::int32_t Port;
    };
    // Only 1 through 65535 are taken. Zero, negatives, values past 65535 or past the 32-bit range,
    // empty text and trailing letters all give the fallback.
    Case const cases[] = {
        { "4000", 4000 }, { "1", 1 },     { "65535", 65535 }, { "65536", 3215 }, { "70000", 3215 },
        { "0", 3215 },    { "-1", 3215 }, { "", 3215 },       { "80x", 3215 },   { "3000000000", 3215 },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(PortOr(c.Text, 3215), c.Port) << c.Text;
    }
}

TEST(PreferencesValues, ANameThatIsNoFolderNameWritesNothing)
{
    // Empty, blank and dot names, including one padded with spaces, and names with a slash,
    // backslash or colon throw before anything is written or saved.
    for (std::string const name : { "", "   ", ".", " .. ", "a/b", "a\\b", "a:b" })
    {
        auto folder = platform::MakeComObject<FakeFolder>();
        folder->Name = "Photos";
        TFolderEdit edit = ReadFolderEdit(*folder);
        edit.Name = name;
        edit.HomePath = "/elsewhere";
        EXPECT_THROW(WriteFolderEdit(*folder, edit), std::invalid_argument) << name;
        EXPECT_EQ(folder->Name, "Photos");
        EXPECT_EQ(folder->HomePath, "");
        EXPECT_EQ(folder->Saves, 0);
    }
}

TEST(PreferencesValues, AttributeLines)
{
    TAttributeLines lines("Size;S;M;L|Colour;Red|");
    EXPECT_EQ(lines.Names(), (std::vector<std::string>{ "Size", "Colour" }));
    EXPECT_EQ(lines.Current(), 0);
    EXPECT_EQ(lines.CurrentValues(), (std::vector<std::string>{ "S", "M", "L" }));

    // Picking another stores the shown values of the current one first.
    lines.Select(1, { "S", "XL" });
    EXPECT_EQ(lines.CurrentValues(), (std::vector<std::string>{ "Red" }));
    lines.StoreCurrent({ "Red", "Blue" });
    EXPECT_EQ(lines.Text(), "Size;S;XL|Colour;Red;Blue|");

    // New names are appended; Mood, with no values, is written as Mood| with no separator, and
    // Current ends at 2, the line last added.
    lines.Update("Shade", { "Dark" }, true);
    lines.Update("Mood", {}, false);
    EXPECT_EQ(lines.Current(), 2);
    EXPECT_EQ(lines.Text(), "Size;S;XL|Shade;Dark|Mood|");
    lines.Delete(0);
    EXPECT_EQ(lines.Current(), 0);
    EXPECT_EQ(lines.Text(), "Shade;Dark|Mood|");
    // Empty text has no lines and no current line, shown as -1.
    EXPECT_EQ(TAttributeLines("").Text(), "");
    EXPECT_EQ(TAttributeLines("").Current(), -1);
}

TEST(PreferencesValues, ProxyTypeIsStoredInTheServersNumbering)
{
    struct Case
    {
        std::int32_t Choice;
        std::int32_t Stored;
    };
    // QxServer's proxy dialog: 0 direct, 1 proxy, 2 gateway.
    Case const cases[] = { { pcGateway, 2 }, { pcDirect, 0 }, { pcProxy, 1 } };
    for (auto const& c : cases)
    {
        test::Sandbox sandbox;
        TProgramSettings settings;
        settings.ProxyChoice = c.Choice;
        settings.ProxyHost = "proxy.example";
        settings.ProxyPort = "8080";
        // An MP3 port that does not parse reads back as 4771.
        settings.Mp3Port = "x";
        settings.Collaboration = false;
        ASSERT_TRUE(WriteProgramSettings(settings));
        auto const key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
        EXPECT_EQ(key->ReadInteger(ProxyTypeValueName).Value, c.Stored);
        EXPECT_EQ(key->ReadString(ProxyHostValueName).Value, "proxy.example");
        EXPECT_EQ(key->ReadInteger(ProxyPortValueName).Value, 8080);
        EXPECT_EQ(GetMP3ServerPort(), 4771);
        EXPECT_FALSE(GetCollaboration());

        // And back, as the server's dialog would have written it.
        platform::RegistryKey::Open(platform::ProductKeyPath, true)->WriteInteger(ProxyTypeValueName, c.Stored);
        EXPECT_EQ(ReadProgramSettings().ProxyChoice, c.Choice);
    }
    // A stored number outside 0 to 2 maps to no choice.
    EXPECT_EQ(ProxyChoiceOfStored(7), std::nullopt);
}

TEST(PreferencesValues, ProgramSettingsDefaults)
{
    test::Sandbox sandbox;
    // Read from an empty sandbox: no host, port 3215, direct, MP3 port 4771.
    TProgramSettings const settings = ReadProgramSettings();
    EXPECT_EQ(settings.ProxyHost, "");
    EXPECT_EQ(settings.ProxyPort, "3215");
    EXPECT_EQ(settings.ProxyChoice, pcDirect);
    EXPECT_EQ(settings.Mp3Port, "4771");
}

} // namespace
} // namespace qx::explorer
