// The publish-and-join wizard, the preferences and the access list in real use. Machine A
// publishes a folder on a gateway port of four digits (the wizard's port field takes any TCP port);
// this process is machine B with its qxserver and QxExplorer's window on the real libqxlib.so.
// From the window's File menu B publishes a folder and joins A's through the wizard, then denies
// browsing of its own folder and grants it to A again through the preferences, while A's QxLib
// (run in A's home) logs on to it at B's gateway. Last, the proxy choice as the preferences and
// QxServer's proxy dialog each store and read it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidget>

#include "core/messages.h"
#include "explorer/access_list_page.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_form.h"
#include "explorer/list_model.h"
#include "explorer/ns_utilities.h"
#include "explorer/preferences_form.h"
#include "explorer/qt_text.h"
#include "explorer/tree_model.h"
#include "explorer/wizard_form.h"
#include "server/proxy_dialog.h"
#include "tests/e2e/explorer_machines.h"
#include "tests/explorer/pump_until.h"
#include "tests/explorer/recording_wizard_ui.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using platform::S_OK;
using test::PumpUntil;
namespace fs = std::filesystem;

constexpr char const* AFolderName = "Holidays";
constexpr char const* APassword = "sunny-day";
constexpr char const* BFolderName = "Recipes";

// The wizard over B's QxLib as a user goes through it: its messages recorded (every question
// answered Yes), the password retyped correctly in the real "Confirm password" dialog, and
// QxServer told on Bus.
class ScriptedWizard
{
public:
    ScriptedWizard(ComPtr<IQxFolders> folders, QDBusConnection bus, QWidget* parent)
    {
        WizardContext context;
        context.Folders = std::move(folders);
        context.Ui = &Ui;
        context.Reload = [bus](std::string const& id)
        {
            ReloadServerFolder(id, bus);
            ReloadServerPolicies(bus);
        };
        context.ConfirmPassword = [this](QWidget* owner, std::string const& password)
        {
            TfrmPassword dialog(password, owner);
            dialog.ShowMismatch = [this](QWidget*)
            {
                ++Mismatches;
            };
            dialog.show();
            dialog.edPassword->setText(QText(password));
            dialog.bOk->click();
            return dialog.result() == QDialog::Accepted;
        };
        Form = std::make_unique<TWizForm>(std::move(context), parent);
        Form->show();
    }

    void Next()
    {
        QAbstractButton* next = Form->button(QWizard::NextButton);
        EXPECT_TRUE(next->isEnabled()) << "page " << Form->currentId();
        next->click();
    }

    bool Finish()
    {
        QAbstractButton* finish = Form->button(QWizard::FinishButton);
        EXPECT_TRUE(finish->isEnabled());
        finish->click();
        return Form->result() == QDialog::Accepted;
    }

    test::RecordingWizardUi Ui;
    int Mismatches = 0;
    std::unique_ptr<TWizForm> Form;
};

// The preferences over B's QxLib, opened at Selection as from the window's tree, telling
// QxServer on Bus; a question would fail the test.
std::unique_ptr<TPreferenceForm> OpenPreferences(
    ComPtr<IQxFolders> folders,
    QDBusConnection bus,
    std::string selection,
    QWidget* parent)
{
    PreferencesContext context;
    context.Folders = std::move(folders);
    context.ExplorerSelection = std::move(selection);
    context.ReloadFolder = [bus](std::string const& id)
    {
        ReloadServerFolder(id, bus);
    };
    context.ReloadPolicies = [bus]
    {
        ReloadServerPolicies(bus);
    };
    context.AskSaveChanges = []
    {
        ADD_FAILURE() << "asked to save changes";
        return TSaveChangesAnswer::Cancel;
    };
    context.AskDelete = []
    {
        ADD_FAILURE() << "asked to delete";
        return false;
    };
    context.AskRename = []
    {
        ADD_FAILURE() << "asked to rename";
        return false;
    };
    auto form = std::make_unique<TPreferenceForm>(std::move(context), parent);
    form->show();
    form->FormShow();
    return form;
}

// A MachineID as the id form's mask takes it: without its braces.
QString MaskedId(std::string id)
{
    if (id.size() > 2 && id.front() == '{' && id.back() == '}')
    {
        id = id.substr(1, id.size() - 2);
    }
    return QText(id);
}

using ExplorerWizardEndToEndTest = test::ExplorerMachines;

TEST_F(ExplorerWizardEndToEndTest, BPublishesAndJoinsThroughTheWizardAndTheOwnerGrantsABrowseAccess)
{
    // A publishes its folder.
    fs::path const a_share = machine_a_.Root() / "share";
    fs::create_directories(a_share);
    std::ofstream(a_share / "postcard.txt", std::ios::binary) << "postcard from the sea\n";
    std::string problem;
    auto const published = PublishOnAAtFourDigitPort(AFolderName, a_share, APassword, &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    ComPtr<IQxFolders> folders = MakeFolders();
    ASSERT_TRUE(folders);
    ASSERT_FALSE(FindAtGateway(*folders, published.GatewayPort, AFolderName).empty());
    ASSERT_TRUE(StartServerOnB());

    fs::path const b_share = machine_b_.Root() / BFolderName;
    fs::create_directories(b_share);
    std::ofstream(b_share / "soup.txt", std::ios::binary) << "water, salt, leeks\n";

    test::ScriptedDialogs dialogs;
    test::TypingLoginUi login{ APassword };
    std::vector<std::string> errors;
    // The wizard lives while the window shows it; what it said stays in said.
    std::function<bool(ScriptedWizard&)> wizard_script;
    test::RecordingWizardUi said;
    int mismatches = 0;
    bool finished = false;
    dialogs.NewVaskfolder = [&](QWidget* parent)
    {
        ScriptedWizard wizard(MakeFolders(), BusOfB(), parent);
        finished = wizard_script(wizard);
        said = wizard.Ui;
        mismatches = wizard.Mismatches;
        return finished;
    };
    std::function<void(TPreferenceForm&)> options_script;
    dialogs.Options = [&](QWidget* parent)
    {
        auto form = OpenPreferences(MakeFolders(), BusOfB(), BFolderName, parent);
        options_script(*form);
        return form->FoldersChanged;
    };
    auto const owned = OpenWindow(dialogs, login, errors);
    TExplorerForm& window = *owned;

    // B publishes a local folder: browsing unrestricted, collaboration with a password.
    wizard_script = [&](ScriptedWizard& w)
    {
        w.Next();
        w.Form->tbCreateVaskFolder->click();
        w.Next();
        w.Form->edHomePath->setText(QText(b_share.string()));
        w.Next();
        EXPECT_TRUE(w.Form->rbReaderUnrestricted->isChecked());
        w.Next();
        w.Form->rbWriterPassword->click();
        w.Form->edPasswordWriter->setText("kitchen-key");
        w.Next();
        EXPECT_EQ(w.Form->currentId(), TWizForm::KWIPDefineVaskFolderName);
        EXPECT_EQ(w.Form->edName->text(), BFolderName);
        return w.Finish();
    };
    said = {};
    ASSERT_TRUE(window.Actions().actNewVaskfolder->isEnabled());
    window.Actions().actNewVaskfolder->trigger();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(said.Errors.empty()) << said.Errors.front();
    EXPECT_EQ(said.Questions, std::vector<std::string>{ std::string(ConfirmCreationText) });
    EXPECT_EQ(said.Informations, std::vector<std::string>{ std::string(ShareCreatedText) });
    EXPECT_EQ(mismatches, 0);

    // B's qxserver publishes it at B's gateway, where a find by name returns it.
    ASSERT_FALSE(FindAtGateway(*folders, b_gateway_port_, BFolderName).empty());
    std::string b_folder_id;
    std::int32_t code = -1;
    ASSERT_EQ(folders->FindFolderByName("127.0.0.1", b_gateway_port_, BFolderName, &b_folder_id, &code), S_OK);
    EXPECT_EQ(code, QXERR_OK);
    EXPECT_TRUE(ShareKeyExists(b_folder_id)) << b_folder_id;
    ASSERT_TRUE(PumpUntil([&] { return window.Store().FindById(b_folder_id).has_value(); }, 30s));

    // B joins A's folder. The collaboration password is wrong: code 8's question, answered
    // Yes, leads past the local folder page to browse access.
    wizard_script = [&](ScriptedWizard& w)
    {
        w.Next();
        w.Form->rbJoinToVaskFolder->click();
        w.Next();
        w.Form->edHostAddress->setText("127.0.0.1");
        w.Form->chkDefaultPort->click();
        EXPECT_TRUE(w.Form->edHostPort->isVisible());
        w.Form->edHostPort->clear();
        w.Form->edHostPort->insert(QString::number(published.GatewayPort));
        w.Next();
        w.Form->edSourceVaskFolderName->setText(AFolderName);
        w.Next();
        EXPECT_EQ(w.Form->currentId(), TWizForm::KRWizardSecurity1);
        w.Form->edPassivePassword->setText(APassword);
        w.Next();
        EXPECT_EQ(w.Form->currentId(), TWizForm::KRWizardSecurity2);
        EXPECT_TRUE(w.Form->chEnableCollaboration->isChecked());
        w.Form->edActivePassword->setText("not-the-key");
        w.Next();
        EXPECT_EQ(w.Form->currentId(), TWizForm::KRWizardVaskFolderName);
        EXPECT_EQ(w.Form->edConnectionName->text(), AFolderName);
        return w.Finish();
    };
    said = {};
    window.Actions().actNewVaskfolder->trigger();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(said.Errors.empty()) << said.Errors.front();
    EXPECT_EQ(
        said.Questions,
        (std::vector<std::string>{ GetErrorDesc(QXERR_INVALID_CREDENTIALS) +
                                       "\nYou will only have access in passive mode.\n"
                                       "Do you want to continue?",
                                   std::string(ConfirmJoinText) }));

    // The tree shows A's folder; the stored browse password opens it without a question.
    ASSERT_TRUE(PumpUntil([&] { return window.Store().FindById(published.FolderId).has_value(); }, 30s));
    NodeId const a_folder = *window.Store().FindById(published.FolderId);
    EXPECT_EQ(window.Store().Find(a_folder)->Item.Name, AFolderName);
    auto* tree = static_cast<TreeModel*>(window.Tree().model());
    auto* list = static_cast<ListModel*>(window.Details().model());
    window.Tree().expand(tree->IndexOf(a_folder));
    ASSERT_TRUE(PumpUntil([&] { return window.Store().Find(a_folder)->Listed; }, 30s));
    EXPECT_EQ(login.Dialogs, 0);
    ASSERT_TRUE(window.Browse(a_folder));
    ASSERT_TRUE(test::RefreshUntil(window, *list, 1));
    EXPECT_EQ(test::ListedNames(*list), std::vector<std::string>{ "postcard.txt" });

    // Each wizard asked B's qxserver to reload its policies once; the owner's "Deny all" for
    // browsing is the third reload. Only then does A log on: a logon that came first would be
    // filed under the levels before.
    options_script = [&](TPreferenceForm& form)
    {
        EXPECT_EQ(form.Pages->currentWidget(), form.pcFolder);
        EXPECT_EQ(form.edFolderName->text(), BFolderName);
        QAbstractButton* deny = form.PassiveSchemes->button(0);
        EXPECT_EQ(deny->text(), "Deny all");
        deny->click();
        form.bOk->click();
    };
    window.Actions().actFileOptions->trigger();
    ASSERT_TRUE(PumpUntil([&] { return PolicyReloadsOnB() >= 3; }, 30s)) << PolicyReloadsOnB();
    EXPECT_EQ(LogonFromA(b_gateway_port_, b_folder_id, ""), QXERR_DENIED);

    // The owner adds A to the access list with "Browse": A's next logon is let in by the same
    // qxserver.
    int const reloads = PolicyReloadsOnB();
    options_script = [&](TPreferenceForm& form)
    {
        EXPECT_TRUE(form.pcFolder->isTabVisible(form.pcFolder->indexOf(form.tsAccessList)));
        form.pcFolder->setCurrentWidget(form.tsAccessList);
        form.AccessList->RunForm = [&](TQxMachineIdForm& machine)
        {
            EXPECT_EQ(machine.windowTitle(), QText(MachineIdFormCaption));
            machine.edMachineId->setText(MaskedId(published.MachineId));
            machine.edComputerName->setText("machine-a");
            machine.rgAccess->button(acBrowse)->click();
            machine.bOk->click();
            return machine.result() == QDialog::Accepted;
        };
        form.AccessList->bAddMachineId->click();
        EXPECT_EQ(form.AccessList->suiListView1->topLevelItemCount(), 1);
        form.bOk->click();
    };
    window.Actions().actFileOptions->trigger();
    ASSERT_TRUE(PumpUntil([&] { return PolicyReloadsOnB() > reloads; }, 30s));
    EXPECT_EQ(LogonFromA(b_gateway_port_, b_folder_id, ""), QXERR_OK);
    EXPECT_TRUE(server_b_->Running());

    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(login.Errors.empty()) << login.Errors.front();
}

TEST_F(ExplorerWizardEndToEndTest, TheProxyChoiceReadsTheSameInThePreferencesAndInQxServersProxyDialog)
{
    ComPtr<IQxFolders> folders = MakeFolders();
    ASSERT_TRUE(folders);
    std::vector<std::string> messages;
    auto proxy_items = [](TQxProperties& dialog)
    {
        return dialog.findChild<QGroupBox*>("rgProxy")->findChildren<QRadioButton*>();
    };

    // The preferences choose the proxy; QxServer's dialog shows its own item for it.
    {
        auto form = OpenPreferences(folders, BusOfB(), "", nullptr);
        form->rbP2PProxy->click();
        ASSERT_TRUE(form->edProxyHost->isEnabled());
        form->edProxyHost->setText("proxy.example");
        form->bOk->click();
    }
    {
        TQxProperties dialog(nullptr, [&](QWidget*, QString const& text) { messages.push_back(text.toStdString()); });
        auto const items = proxy_items(dialog);
        ASSERT_EQ(items.size(), 3);
        EXPECT_TRUE(items[1]->isChecked());
        EXPECT_EQ(items[1]->text(), "Through a VaskFolder's Proxy");
        EXPECT_EQ(dialog.findChild<QLineEdit*>("edHost")->text(), "proxy.example");

        // And back: the dialog chooses the folder's gateway.
        EXPECT_EQ(items[2]->text(), "Use Folder's Gateway");
        items[2]->click();
        ASSERT_TRUE(dialog.Save());
    }
    auto form = OpenPreferences(folders, BusOfB(), "", nullptr);
    EXPECT_TRUE(form->rbP2PGateway->isChecked());
    EXPECT_FALSE(form->rbP2PProxy->isChecked());
    EXPECT_FALSE(form->Changed());
    EXPECT_TRUE(messages.empty()) << messages.front();
}

} // namespace
} // namespace qx::explorer
