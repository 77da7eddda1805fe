// Two machines for the explorer's end-to-end tests. Machine A lives in a home of its own with a
// private session bus and its own qxserver; it publishes through QxLib (the publish_folder
// helper). This process is machine B: its home, its own qxserver on a second bus, the real
// libqxlib.so registered in its class store, and QxExplorer's window on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QDBusConnection>

#include "automation/qxlib_interfaces.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/explorer_form.h"
#include "explorer/list_model.h"
#include "explorer/login.h"
#include "platform/com_init.h"
#include "tests/e2e/qxlib_machines.h"
#include "tests/e2e/two_machines.h"
#include "tests/support/child_process.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/session_bus.h"

namespace qx::test
{

using automation::IQxFolder;
using automation::IQxFolders;
using platform::ComPtr;

// Neither the wizard nor the preferences are shown.
class NoDialogs : public explorer::ExplorerDialogs
{
public:
    bool RunNewVaskfolder(QWidget*) override
    {
        return false;
    }
    bool RunOptions(QWidget*) override
    {
        return false;
    }
};

// The wizard and the preferences as a test scripts them: each runs its function (none: not
// shown).
class ScriptedDialogs : public explorer::ExplorerDialogs
{
public:
    std::function<bool(QWidget* parent)> NewVaskfolder;
    std::function<bool(QWidget* parent)> Options;

    bool RunNewVaskfolder(QWidget* parent) override
    {
        return NewVaskfolder && NewVaskfolder(parent);
    }
    bool RunOptions(QWidget* parent) override
    {
        return Options && Options(parent);
    }
};

// The login dialog as a user who types Password and presses OK.
class TypingLoginUi : public explorer::LoginUi
{
public:
    explicit TypingLoginUi(std::string password)
        : password_(std::move(password))
    {
    }

    int Dialogs = 0;
    std::vector<std::string> Refused;
    std::vector<std::string> Errors;

    void ShowOpenError(std::string const& text) override;
    bool LoginDialogOpen() const override
    {
        return open_;
    }
    void ShowLoginDialog(ComPtr<IQxFolder> folder, std::string const& refused_password) override;

private:
    std::string password_;
    bool open_ = false;
};

// The names in the list's first column, top to bottom.
std::vector<std::string> ListedNames(explorer::ListModel const& list);

// F5 on the window, at most twice a second, until the list shows Count rows.
bool RefreshUntil(explorer::TExplorerForm& window, explorer::ListModel const& list, int count);

// F5 on the window, at most twice a second, until Done holds.
bool RefreshUntilHolds(explorer::TExplorerForm& window, std::function<bool()> const& done);

// QxLib's two machines with B's bus made from the start, for B's window and B's qxserver.
class ExplorerMachines : public QxLibMachines
{
protected:
    void SetUp() override;
    void TearDown() override;

    // A publishes Share as Name with the browse password, starts its qxserver and has it publish
    // the folder. Empty FolderId on failure (Problem says why).
    PublishedFolder PublishOnA(
        std::string const& name,
        std::filesystem::path const& share,
        std::string const& password,
        std::string* problem);

    // PublishOnA with A's gateway on a port of four digits (2000 to 9999); the wizard's port field
    // takes any TCP port, up to five digits.
    PublishedFolder PublishOnAAtFourDigitPort(
        std::string const& name,
        std::filesystem::path const& share,
        std::string const& password,
        std::string* problem);

    // A's QxLib, run in A's home, logs on for browse access to FolderId at the gateway on Port
    // of 127.0.0.1 with Password: the result code, -1 when the helper failed.
    std::int32_t LogonFromA(std::uint16_t gateway_port, std::string const& folder_id, std::string const& password);

    // How often B's qxserver has reloaded its access policies so far, as its monitor log says.
    int PolicyReloadsOnB() const;

    // B's session bus as a connection of its own, for the calls the window makes to B's
    // qxserver: QDBusConnection::sessionBus() stays on the bus of the first test in the process
    // that used it.
    QDBusConnection BusOfB();

    // Registers libqxlib.so in B's class store (once) and makes a QxFolders object of it.
    ComPtr<IQxFolders> MakeFolders();

    // B joins A's published folder as Name, with Password for browsing and collaboration, and
    // saves it in its registry. With a Share, B's copy of the folder has that home path: B
    // contributes the files in it once its qxserver runs. False when a call failed.
    bool JoinOnB(
        IQxFolders& folders,
        PublishedFolder const& published,
        std::string const& name,
        std::string const& password,
        std::filesystem::path const& share);

    // B's own qxserver, with free gateway and music ports, on B's bus, which this process uses
    // from now on. False when it did not start.
    bool StartServerOnB();

    // B's window over the real library; shown. Errors collects the standard error boxes; Adjust,
    // when given, changes the window's context before it is made.
    std::unique_ptr<explorer::TExplorerForm> OpenWindow(
        explorer::ExplorerDialogs& dialogs,
        explorer::LoginUi& login,
        std::vector<std::string>& errors,
        std::function<void(explorer::ExplorerContext&)> const& adjust = {});

    std::map<std::string, std::string> b_environment_;
    std::uint16_t b_gateway_port_ = 0;
    std::uint16_t b_mp3_port_ = 0;

private:
    // Starts A's qxserver and has it publish the folder; false (Problem says why) otherwise.
    bool ServeOnA(PublishedFolder const& published, std::string* problem);

    std::optional<platform::ComInitialization> com_;
    // The process's bus moved to B's by StartServerOnB, put back after the test.
    std::optional<ScopedVariable> bus_;
};

} // namespace qx::test
