/*
 * Tests LogonFolder and StorePassiveLogon against a sample folder. The folder answers with
 * scripted logon codes and records the passwords it was given. RecordingLoginUi records error
 * texts and the password each login dialog was asked to show, and its Open flag plays the part of
 * an already open dialog. The cases map each code to its message and check that a refused password
 * opens a dialog only when none is open. They also check that a passive password is stored only
 * for a folder without a method.
 */
#include "explorer/login.h"

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"

namespace qx::explorer
{
namespace
{

using test::FakeFolder;

class RecordingLoginUi : public LoginUi
{
public:
    std::vector<std::string> Errors;
    std::vector<std::string> DialogPasswords;
    bool Open = false;

    void ShowOpenError(std::string const& text) override
    {
        Errors.push_back(text);
    }
    bool LoginDialogOpen() const override
    {
        return Open;
    }
    void ShowLoginDialog(ComPtr<IQxFolder>, std::string const& refused_password) override
    {
        DialogPasswords.push_back(refused_password);
    }
};

TEST(Login, EachCodeItsMessage)
{
    struct Case
    {
        HResult Code;
        bool Result;
        char const* Message; // empty: none
    };
    // Codes 4 and 5 share one message. Codes without a message of their own, such as 6 and -3, get
    // the generic text with the code appended. Success shows nothing.
    Case const cases[] = {
        { 0, true, "" },
        { 4, false, "VaskFolder not found. Verify connection parameters." },
        { 5, false, "VaskFolder not found. Verify connection parameters." },
        { 6, false, "An error has occurred trying to get access to the VaskFolder. Code 6." },
        { 10, false, "Connection failure. Verify connection parameters." },
        { 11, false, "Connection timed out. Retry." },
        { 14, false, "Access authorization pending. Retry later." },
        { 15, false, "Access denied" },
        { -3, false, "An error has occurred trying to get access to the VaskFolder. Code -3." },
    };
    for (auto const& [code, result, message] : cases)
    {
        auto folder = platform::MakeComObject<FakeFolder>();
        folder->LogonCodes = { code };
        RecordingLoginUi ui;
        EXPECT_EQ(LogonFolder(*folder, "pw", ui), result) << code;
        EXPECT_EQ(
            ui.Errors,
            std::string(message).empty() ? std::vector<std::string>{} : std::vector<std::string>{ message })
            << code;
        // None of these codes opens the login dialog.
        EXPECT_TRUE(ui.DialogPasswords.empty());
        // Each case tries the password exactly once.
        EXPECT_EQ(folder->LogonPasswords, std::vector<std::string>{ "pw" });
    }
}

TEST(Login, RefusedPasswordOpensOneDialog)
{
    auto folder = platform::MakeComObject<FakeFolder>();
    folder->LogonCodes = { LogonBadPassword, LogonBadPassword };
    RecordingLoginUi ui;
    // With no dialog open, the refusal opens one with the refused stored password and shows no
    // error.
    EXPECT_FALSE(LogonFolder(*folder, "stored", ui));
    EXPECT_EQ(ui.DialogPasswords, std::vector<std::string>{ "stored" });
    EXPECT_TRUE(ui.Errors.empty());

    ui.Open = true; // the call comes from the dialog's OK
    // With a dialog open, the refusal shows an error instead of a second dialog.
    EXPECT_FALSE(LogonFolder(*folder, "typed", ui));
    EXPECT_EQ(ui.DialogPasswords.size(), 1u);
    EXPECT_EQ(ui.Errors, std::vector<std::string>{ "Invalid password. Retry." });
}

TEST(Login, DontAskAgainStoresOnlyForFoldersWithoutAMethod)
{
    auto none = platform::MakeComObject<FakeFolder>();
    // A folder with no method switches to lmPassword, takes the password and is saved once.
    StorePassiveLogon(*none, "secret");
    EXPECT_EQ(none->PassiveLogonMethod, lmPassword);
    EXPECT_EQ(none->PassivePassword, "secret");
    EXPECT_EQ(none->Saves, 1);

    auto password = platform::MakeComObject<FakeFolder>();
    password->PassiveLogonMethod = lmPassword;
    password->PassivePassword = "old";
    // A folder already using lmPassword keeps its old password and is not saved.
    StorePassiveLogon(*password, "secret");
    EXPECT_EQ(password->PassivePassword, "old");
    EXPECT_EQ(password->Saves, 0);
}

} // namespace
} // namespace qx::explorer
