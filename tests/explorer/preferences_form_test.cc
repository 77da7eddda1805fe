/*
 * Drives the preferences window through its public widgets and click handlers against fake
 * folders, checking what it loads, what Apply writes and when it asks about unsaved edits.
 * Preferences builds one owned and one joined fake folder and lists them under the root. It hands
 * the window a context whose callbacks record folder and policy reloads and pop scripted
 * save-changes answers in order, then shows the window and calls FormShow. NextBox queues a
 * zero-delay timer that accepts the modal message box open when the event loop next runs, keeping
 * its text. The last tests give the window folder libraries that fail, checking that each failure
 * reaches ShowError once and the window stays usable.
 */
#include "explorer/preferences_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include "core/shellutils.h"
#include "explorer/access_list_page.h"
#include "platform/registry.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeEntry;
using test::FakeFolder;
using test::FakeFolders;

// Fixed ids of the two fake folders, so reload and removal records can be compared against them.
constexpr char OwnedId[] = "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}";
constexpr char JoinedId[] = "{11111111-2222-4333-8444-555555555555}";

// Owns the fakes, the records the window's callbacks fill, and the window itself; Form is declared
// last, so it is destroyed first, before the members its callbacks capture.
struct Preferences
{
    ComPtr<FakeFolders> Folders = platform::MakeComObject<FakeFolders>();
    ComPtr<FakeFolder> Owned = platform::MakeComObject<FakeFolder>();
    ComPtr<FakeFolder> Joined = platform::MakeComObject<FakeFolder>();
    // Ids passed to ReloadFolder, in call order.
    std::vector<std::string> FolderReloads;
    int PolicyReloads = 0;
    // Consumed oldest first by AskSaveChanges, so it must hold one answer for each question the
    // window is expected to ask.
    std::vector<TSaveChangesAnswer> Answers;
    std::unique_ptr<TPreferenceForm> Form;

    // The selection picks the page shown first, and the tests show it is matched without regard to
    // case. With with_folders false the list is empty, but the fakes still exist, so tests can
    // check that they were left untouched.
    explicit Preferences(std::string selection = "", bool with_folders = true)
    {
        Owned->Id = OwnedId;
        Owned->Name = "Photos";
        Owned->FolderOwner = true;
        Owned->Host = "gw";
        // Two attribute lines, Size with three values and Colour with one, each ended by '|'; the
        // first test expects two attributes in the box and S, M, L as the values shown.
        Owned->Attributes = "Size;S;M;L|Colour;Red|";
        Joined->Id = JoinedId;
        Joined->Name = "Their music";
        Joined->Host = "far";
        Joined->Port = 4000;
        // Method 3 shows as a checked Save password box, and Apply writes it back as 1.
        Joined->PassiveLogonMethod = 3;
        // One alternative gateway row, host alt and port 1; Apply of this joined folder leaves it
        // as read.
        Joined->Hosts = "alt:1";
        if (with_folders)
        {
            AddFolder(Owned);
            AddFolder(Joined);
        }
        PreferencesContext context;
        context.Folders = Folders;
        context.ExplorerSelection = std::move(selection);
        // Each callback captures this, so the struct must outlive the window, which the member
        // order ensures.
        context.ReloadFolder = [this](std::string const& id)
        {
            FolderReloads.push_back(id);
        };
        context.ReloadPolicies = [this]
        {
            ++PolicyReloads;
        };
        // Removing the oldest answer lets a test count, by the vector's size, how many questions
        // were asked.
        context.AskSaveChanges = [this]
        {
            TSaveChangesAnswer const answer = Answers.front();
            Answers.erase(Answers.begin());
            return answer;
        };
        // Deletion and rename confirmations are always accepted, so those paths run without a
        // dialog.
        context.AskDelete = []
        {
            return true;
        };
        context.AskRename = []
        {
            return true;
        };
        // The window is shown before FormShow fills the lists and picks the starting page; both
        // calls are made here by hand.
        Form = std::make_unique<TPreferenceForm>(std::move(context));
        Form->show();
        Form->FormShow();
    }

    // Adds the folder under the root path "" as a folder entry carrying the fake object; insertion
    // order gives the tree order, owned at index 0 and joined at 1.
    void AddFolder(ComPtr<FakeFolder> folder)
    {
        FakeEntry entry = test::DirEntry(folder->Name, folder->Id);
        entry.IsVaskFolder = true;
        entry.Folder = folder;
        Folders->Add("", entry);
    }

    // Changing the current tree item is what sets off the window's folder switch, including its
    // save-changes question.
    void Select(int index)
    {
        Form->tvFolders->setCurrentItem(Form->tvFolders->topLevelItem(index));
    }
};

// Answers the next message box the window shows, keeping its text.
struct NextBox
{
    QString Text;

    // The timer fires only when an event loop runs, which is inside the modal box's own loop, so
    // the box is already open when the lambda looks for it. If no box is open, Text stays empty.
    NextBox()
    {
        QTimer::singleShot(
            0,
            [this]
            {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                {
                    Text = box->text();
                    box->accept();
                }
            });
    }
};

TEST(PreferencesForm, OwnedAndJoinedFoldersShowTheirPages)
{
    test::Sandbox sandbox;
    // Nothing matches this name, so the Start Options page stays, while PHOTOS and their music
    // below pick the owned and joined folders.
    Preferences none("nothing of that name");
    EXPECT_EQ(none.Form->Pages->currentIndex(), 0); // "Start Options"
    EXPECT_FALSE(none.Form->Changed());

    Preferences owned("PHOTOS");
    EXPECT_EQ(owned.Form->Pages->currentWidget(), owned.Form->pcFolder);
    EXPECT_EQ(owned.Form->edFolderName->text(), "Photos");
    EXPECT_EQ(owned.Form->chkPassivePassword->text(), "Password protect");
    EXPECT_TRUE(owned.Form->pcFolder->isTabVisible(owned.Form->pcFolder->indexOf(owned.Form->tsAccessList)));
    EXPECT_FALSE(owned.Form->rgPassiveAuthorizationMode->isHidden());
    EXPECT_EQ(owned.Form->PassiveSchemes->checkedId(), 3);
    EXPECT_EQ(owned.Form->ActiveSchemes->checkedId(), 2);
    EXPECT_EQ(owned.Form->cbAttributes->count(), 2);
    EXPECT_EQ(owned.Form->edValues->toPlainText(), "S\nM\nL");
    EXPECT_FALSE(owned.Form->Changed());

    Preferences joined("their music");
    EXPECT_EQ(joined.Form->edFolderName->text(), "Their music");
    EXPECT_EQ(joined.Form->chkPassivePassword->text(), "Save password");
    EXPECT_TRUE(joined.Form->chkPassivePassword->isChecked()); // method 3
    EXPECT_FALSE(joined.Form->pcFolder->isTabVisible(joined.Form->pcFolder->indexOf(joined.Form->tsAccessList)));
    EXPECT_TRUE(joined.Form->rgPassiveAuthorizationMode->isHidden());
    EXPECT_FALSE(joined.Form->chkDefaultPort->isChecked());
    EXPECT_EQ(joined.Form->lvHosts->topLevelItemCount(), 1);
    EXPECT_FALSE(joined.Form->bUpdate->isEnabled());

    // Apply of a joined folder: method 3 becomes 1, the alternative gateways stay.
    joined.Form->edPassivePassword->setText("pw");
    // Clearing the hosts list counts as an edit, yet Apply of a joined folder keeps Hosts as read,
    // because only an owner's gateways are written.
    joined.Form->lvHosts->clear();
    ASSERT_TRUE(joined.Form->Changed());
    joined.Form->bApplyClick();
    EXPECT_FALSE(joined.Form->Changed());
    EXPECT_EQ(joined.Joined->PassiveLogonMethod, 1);
    EXPECT_EQ(joined.Joined->PassivePassword, "pw");
    EXPECT_EQ(joined.Joined->Hosts, "alt:1");
    // The name is unchanged, so the folder list is not rebuilt; there is one reload, for this
    // folder, and one policy reload.
    EXPECT_FALSE(joined.Form->FoldersChanged);
    EXPECT_EQ(joined.FolderReloads, (std::vector<std::string>{ JoinedId }));
    EXPECT_EQ(joined.PolicyReloads, 1);
}

TEST(PreferencesForm, EachPasswordFieldHasItsLabelShownWithIt)
{
    test::Sandbox sandbox;
    Preferences owned("PHOTOS");
    for (auto [box, edit] : { std::pair{ owned.Form->chkPassivePassword, owned.Form->edPassivePassword },
                              std::pair{ owned.Form->chkActivePassword, owned.Form->edActivePassword } })
    {
        QLabel* label = nullptr;
        // The label is found through its buddy link rather than by its text, so the check holds
        // wherever the label sits in the parent.
        for (QLabel* candidate : edit->parentWidget()->findChildren<QLabel*>())
        {
            if (candidate->buddy() == edit)
            {
                label = candidate;
            }
        }
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), "Password:");
        // On, off and on again checks both directions, so hiding must not be a one-way change.
        for (bool const on : { true, false, true })
        {
            box->setChecked(on);
            EXPECT_EQ(edit->isHidden(), !on);
            EXPECT_EQ(label->isHidden(), !on);
        }
    }
}

TEST(PreferencesForm, ApplyStoresTheAttributeBeingEditedAndDeletingOneIsAChange)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    // Edits the values of Size, the attribute shown, without picking another; Apply must still
    // store them, giving S;XL in place of S;M;L.
    prefs.Form->edValues->setPlainText("S\nXL");
    prefs.Form->edFolderName->setText("Pictures");
    prefs.Form->rbP2PProxy->setChecked(true);
    prefs.Form->edProxyHost->setText("proxy.example");
    prefs.Form->bApplyClick();
    EXPECT_EQ(prefs.Owned->Attributes, "Size;S;XL|Colour;Red|");
    EXPECT_EQ(prefs.Owned->Name, "Pictures");
    EXPECT_TRUE(prefs.Form->FoldersChanged);
    // Program settings go to the product registry key inside the sandbox, and the proxy choice is
    // stored as type 1.
    auto const key = platform::RegistryKey::OpenReadOnly(platform::ProductKeyPath);
    EXPECT_EQ(key->ReadString(ProxyHostValueName).Value, "proxy.example");
    EXPECT_EQ(key->ReadInteger(ProxyTypeValueName).Value, 1);

    ASSERT_FALSE(prefs.Form->Changed());
    // Delete removes the current attribute, Size, which marks the form changed; the next Apply
    // leaves only Colour.
    prefs.Form->bDeleteClick();
    EXPECT_TRUE(prefs.Form->Changed());
    prefs.Form->bApplyClick();
    EXPECT_EQ(prefs.Owned->Attributes, "Colour;Red|");
}

TEST(PreferencesForm, TheProxyChoiceEnablesTheFieldsItUses)
{
    test::Sandbox sandbox;
    Preferences prefs;
    struct Case
    {
        QRadioButton* Choice;
        bool Host;
        bool Port;
    };
    // Proxy uses host and port, direct only a port, gateway neither; the default-port box follows
    // the port field.
    for (auto const& [choice, host, port] : { Case{ prefs.Form->rbP2PProxy, true, true },
                                              Case{ prefs.Form->rbP2PDirect, false, true },
                                              Case{ prefs.Form->rbP2PGateway, false, false } })
    {
        choice->click();
        EXPECT_EQ(prefs.Form->edProxyHost->isEnabled(), host) << choice->text().toStdString();
        EXPECT_EQ(prefs.Form->edProxyPort->isEnabled(), port) << choice->text().toStdString();
        EXPECT_EQ(prefs.Form->chkProxyDefaultPort->isEnabled(), port) << choice->text().toStdString();
    }
}

TEST(PreferencesForm, SwitchingFoldersWithUnsavedEdits)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    prefs.Form->edHomePath->setText("/edited");

    // Cancel keeps the current folder: the tree selection returns to index 0 and the edit stays.
    prefs.Answers = { TSaveChangesAnswer::Cancel };
    prefs.Select(1);
    EXPECT_EQ(prefs.Form->tvFolders->currentItem(), prefs.Form->tvFolders->topLevelItem(0));
    EXPECT_EQ(prefs.Form->edHomePath->text(), "/edited");
    EXPECT_TRUE(prefs.Form->Changed());

    // No discards the edit: the owned folder is neither written nor saved, and the joined folder's
    // pages load.
    prefs.Answers = { TSaveChangesAnswer::No };
    prefs.Select(1);
    EXPECT_EQ(prefs.Form->edFolderName->text(), "Their music");
    EXPECT_EQ(prefs.Owned->HomePath, "");
    EXPECT_EQ(prefs.Owned->Saves, 0);

    prefs.Form->edHomePath->setText("/theirs");
    // Yes writes the edit into the folder being left, here the joined one, before the owned one
    // loads; the empty Answers proves that exactly one question was asked.
    prefs.Answers = { TSaveChangesAnswer::Yes };
    prefs.Select(0);
    EXPECT_EQ(prefs.Joined->HomePath, "/theirs");
    EXPECT_EQ(prefs.Form->edFolderName->text(), "Photos");
    EXPECT_TRUE(prefs.Answers.empty());
}

TEST(PreferencesForm, WithNoFolderShownApplySavesOnlyTheProgramSettings)
{
    // No folders at all, and folders of which none was chosen: the empty folder pages are no
    // folder's values.
    for (bool const with_folders : { false, true })
    {
        SCOPED_TRACE(with_folders);
        test::Sandbox sandbox;
        // An empty selection picks no folder even when folders are listed.
        Preferences prefs("", with_folders);
        prefs.Form->chkMp3DefaultPort->setChecked(false);
        prefs.Form->edMp3Port->setText("5000");
        ASSERT_TRUE(prefs.Form->Changed());
        prefs.Form->bApplyClick();
        EXPECT_FALSE(prefs.Form->Changed());
        EXPECT_EQ(GetMP3ServerPort(), 5000);
        // Nothing happens on the folder side: no reload and no save, and the owned fake keeps its
        // name and host.
        EXPECT_TRUE(prefs.FolderReloads.empty());
        EXPECT_EQ(prefs.Owned->Saves, 0);
        EXPECT_EQ(prefs.Owned->Name, "Photos");
        EXPECT_EQ(prefs.Owned->Host, "gw");
    }
}

TEST(PreferencesForm, OkKeepsTheWindowWhenApplyFails)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    // The folder's save fails, so Apply reports it in a message box that NextBox accepts. OK must
    // then neither close nor accept the window, and the edit stays for another try.
    prefs.Owned->SaveResult = platform::E_FAIL;
    prefs.Form->edHomePath->setText("/edited");
    // Created before the click so its timer is already waiting when the box's loop starts; it
    // lives until the end of the test, after the timer has fired.
    NextBox const box;
    prefs.Form->bOkClick();
    EXPECT_FALSE(box.Text.isEmpty());
    EXPECT_TRUE(prefs.Form->isVisible());
    EXPECT_NE(prefs.Form->result(), QDialog::Accepted);
    EXPECT_TRUE(prefs.Form->Changed());
    EXPECT_EQ(prefs.Form->edHomePath->text(), "/edited");
}

TEST(PreferencesForm, ApplyRefusesTheNameOfAnotherListedFolder)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    // Surrounding spaces and letter case are ignored when this is compared with the other listed
    // names, so it clashes with Their music.
    prefs.Form->edFolderName->setText(" their MUSIC ");
    NextBox const box;
    prefs.Form->bApplyClick();
    EXPECT_EQ(box.Text, "The specified VaskFolder already exists.");
    EXPECT_EQ(prefs.Owned->Name, "Photos");
    EXPECT_EQ(prefs.Owned->Saves, 0);
    EXPECT_TRUE(prefs.Form->Changed());

    // Its own name, in other letters, is no other folder's.
    prefs.Form->edFolderName->setText("PHOTOS");
    prefs.Form->bApplyClick();
    EXPECT_EQ(prefs.Owned->Name, "PHOTOS");
    EXPECT_FALSE(prefs.Form->Changed());
}

TEST(PreferencesForm, DeletingAFolderTellsQxServer)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    // Removal goes through the folders object by id. It then requests a reload of the removed
    // folder and one policy reload, and the tree drops to one entry.
    prefs.Form->bDeleteVaskFolderClick();
    EXPECT_EQ(prefs.Folders->Removed, (std::vector<std::string>{ OwnedId }));
    EXPECT_EQ(prefs.FolderReloads, (std::vector<std::string>{ OwnedId }));
    EXPECT_EQ(prefs.PolicyReloads, 1);
    EXPECT_EQ(prefs.Form->tvFolders->topLevelItemCount(), 1);
    EXPECT_TRUE(prefs.Form->FoldersChanged);
}

TEST(PreferencesForm, DeletingAFolderWithUnsavedEditsAppliesThemToNoOtherFolder)
{
    test::Sandbox sandbox;
    Preferences prefs("Their music"); // shown again once the list is read anew
    // With no unsaved edits on the joined folder, switching to the owned one asks nothing, which
    // is why one answer is still left at the end.
    prefs.Answers = { TSaveChangesAnswer::Yes };
    prefs.Select(0);
    prefs.Form->edHomePath->setText("/edited");
    ASSERT_TRUE(prefs.Form->Changed());
    // Deleting the owned folder while it has edits drops them with it, rather than writing them
    // into the folder shown next.
    prefs.Form->bDeleteVaskFolderClick();
    EXPECT_EQ(prefs.Folders->Removed, (std::vector<std::string>{ OwnedId }));
    EXPECT_EQ(prefs.Answers.size(), 1u); // no question about the deleted folder's edits
    EXPECT_EQ(prefs.Joined->Saves, 0);
    EXPECT_EQ(prefs.Joined->Name, "Their music");
    EXPECT_EQ(prefs.Joined->HomePath, "");
    EXPECT_EQ(prefs.Form->edFolderName->text(), "Their music");
    EXPECT_FALSE(prefs.Form->Changed());
}

} // namespace
} // namespace qx::explorer

namespace qx::explorer
{
namespace
{

TEST(PreferencesForm, OneNodeIsHighlightedAndChoosingAFolderAgainLoadsItAgain)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    // The general and folder trees share one highlight, so choosing in one clears the other.
    QTreeWidget* general = prefs.Form->tvGeneral;
    QTreeWidget* folders = prefs.Form->tvFolders;
    EXPECT_TRUE(general->selectedItems().isEmpty());
    EXPECT_EQ(folders->selectedItems(), QList<QTreeWidgetItem*>{ folders->topLevelItem(0) });

    emit general->itemClicked(general->topLevelItem(1), 0);
    EXPECT_EQ(prefs.Form->Pages->currentIndex(), 1); // "Communication"
    EXPECT_EQ(general->selectedItems(), QList<QTreeWidgetItem*>{ general->topLevelItem(1) });
    EXPECT_TRUE(folders->selectedItems().isEmpty());

    // The folder chosen again, changed meanwhile elsewhere: its pages show what it holds now.
    prefs.Owned->Name = "Pictures";
    emit folders->itemClicked(folders->topLevelItem(0), 0);
    EXPECT_EQ(prefs.Form->Pages->currentWidget(), prefs.Form->pcFolder);
    EXPECT_EQ(prefs.Form->edFolderName->text(), "Pictures");
    EXPECT_EQ(folders->selectedItems(), QList<QTreeWidgetItem*>{ folders->topLevelItem(0) });
    EXPECT_TRUE(general->selectedItems().isEmpty());
    EXPECT_FALSE(prefs.Form->Changed());
}

TEST(PreferencesForm, TheAccessListIsReadEachTimeItsPageShowsAndDeleteKeepsItsWidth)
{
    test::Sandbox sandbox;
    Preferences prefs("Photos");
    QTabWidget* pages = prefs.Form->pcFolder;
    // Runs pending layout so widths are final before they are compared.
    QCoreApplication::processEvents();
    // The delete button keeps its natural width rather than being stretched across the page.
    EXPECT_EQ(prefs.Form->bDeleteVaskFolder->width(), prefs.Form->bDeleteVaskFolder->sizeHint().width());
    EXPECT_LT(prefs.Form->bDeleteVaskFolder->width(), pages->width() / 2);

    pages->setCurrentWidget(prefs.Form->tsAccessList);
    EXPECT_EQ(prefs.Form->AccessList->suiListView1->topLevelItemCount(), 0);
    // Another window (or QxServer) writes an entry while the page is open.
    auto key = platform::RegistryKey::Open(
        std::string(FolderPermissionsKeyPath) + OwnedId + "\\{AAAAAAAA-1111-4222-8333-444444444444}",
        true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->WriteInteger(ReadAccessValue, 4));
    // Leaving the page does not read the list again; only showing it again does, and the new entry
    // then appears under its id without braces.
    pages->setCurrentIndex(0);
    EXPECT_EQ(prefs.Form->AccessList->suiListView1->topLevelItemCount(), 0);
    pages->setCurrentWidget(prefs.Form->tsAccessList);
    ASSERT_EQ(prefs.Form->AccessList->suiListView1->topLevelItemCount(), 1);
    EXPECT_EQ(prefs.Form->AccessList->suiListView1->topLevelItem(0)->text(0), "AAAAAAAA-1111-4222-8333-444444444444");
}

TEST(PreferencesForm, EveryTabOfAFolderFitsTheWindowAtItsDefaultSize)
{
    test::Sandbox sandbox;
    Preferences owned("Photos"); // shown at its first size, its seven tabs "Access List" among them
    QCoreApplication::processEvents();
    QTabBar const* tabs = owned.Form->pcFolder->tabBar();
    // The tab bar is at least as wide as it asks for, and its last tab, Workflow, ends inside it,
    // so no tab is cut off.
    EXPECT_GE(tabs->width(), tabs->sizeHint().width());
    QRect const last = tabs->tabRect(tabs->count() - 1);
    EXPECT_LE(last.right(), tabs->width());
    EXPECT_EQ(tabs->tabText(tabs->count() - 1), "Workflow");
}

// Stand-ins of a library that fails: the folder list cannot be read, or it can but none of its
// folder objects can be made (each entry answers its name only).
class UnlistableFolders : public sample::NotImplementedFolders
{
};

// Answers only get_name, with Photos; every other call is left to its base class.
class NameOnlyFile : public sample::NotImplementedFile
{
public:
    HResult get_name(std::string* value) override
    {
        *value = "Photos";
        return platform::S_OK;
    }
};

// Reports one entry and, for any index, hands out a new NameOnlyFile whose reference is detached
// to the caller.
class NameOnlyList : public sample::NotImplementedFiles
{
public:
    HResult get_Count(std::int32_t* value) override
    {
        *value = 1;
        return platform::S_OK;
    }
    HResult get_Items(std::int32_t, IQxFile** value) override
    {
        *value = platform::MakeComObject<NameOnlyFile>().Detach();
        return platform::S_OK;
    }
};

// Only Populate is overridden, for any path, so the list reads but its entry gives no folder
// object.
class UnmadeFolders : public sample::NotImplementedFolders
{
public:
    HResult Populate(std::string const&, IQxFiles** value) override
    {
        *value = platform::MakeComObject<NameOnlyList>().Detach();
        return platform::S_OK;
    }
};

// Builds the window over the given folders object, which may be null, with reloads that do nothing
// and errors collected into the caller's vector. The vector is captured by reference and must
// outlive the window, and FormShow is left to the test.
std::unique_ptr<TPreferenceForm> FormOver(ComPtr<IQxFolders> folders, std::vector<std::string>& errors)
{
    PreferencesContext context;
    context.Folders = std::move(folders);
    context.ReloadFolder = [](std::string const&) {
    };
    context.ReloadPolicies = [] {
    };
    context.ShowError = [&errors](std::string const& text)
    {
        errors.push_back(text);
    };
    auto form = std::make_unique<TPreferenceForm>(std::move(context));
    form->show();
    return form;
}

TEST(PreferencesForm, AFolderListThatCannotBeReadShowsOneErrorBoxAndTheProgramSettingsStay)
{
    test::Sandbox sandbox;
    std::vector<std::string> errors;
    auto form = FormOver(platform::MakeComObject<UnlistableFolders>(), errors);
    // Reading the list fails once: one error, an empty tree and the Start Options page.
    form->FormShow();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(form->tvFolders->topLevelItemCount(), 0);
    EXPECT_EQ(form->Pages->currentIndex(), 0); // "Start Options"
    // The program-wide settings are still edited and applied.
    form->chkMp3DefaultPort->setChecked(false);
    form->edMp3Port->setText("5000");
    form->bApplyClick();
    EXPECT_FALSE(form->Changed());
    EXPECT_EQ(GetMP3ServerPort(), 5000);
    // Applying program settings alone adds no error.
    EXPECT_EQ(errors.size(), 1u);

    // No folders object at all: the same.
    std::vector<std::string> more;
    // A null folders object also gives exactly one error.
    auto none = FormOver(nullptr, more);
    none->FormShow();
    EXPECT_EQ(more.size(), 1u);
    EXPECT_EQ(none->tvFolders->topLevelItemCount(), 0);
}

TEST(PreferencesForm, AFolderWhoseObjectCannotBeMadeShowsOneErrorBoxWhenChosenAndTypingGoesOn)
{
    test::Sandbox sandbox;
    std::vector<std::string> errors;
    auto form = FormOver(platform::MakeComObject<UnmadeFolders>(), errors);
    form->FormShow();
    ASSERT_EQ(form->tvFolders->topLevelItemCount(), 1);
    // Listing names needs no folder object, so no error comes until an entry is chosen.
    EXPECT_TRUE(errors.empty());

    // Choosing the entry fails to make its object, giving one error, yet the folder pages still
    // show.
    form->tvFolders->setCurrentItem(form->tvFolders->topLevelItem(0));
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(form->Pages->currentWidget(), form->pcFolder);

    // Typing an attribute asks whether the folder is this machine's: that fails too, and the
    // window goes on.
    errors.clear();
    // Made editable so text can be typed; typing asks the folder object a question, which fails
    // once more, and nothing is marked changed.
    form->cbAttributes->setEditable(true);
    form->cbAttributes->setEditText("Status");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_FALSE(form->Changed());
    errors.clear();
    // Deleting also fails with one error, and the window stays open.
    form->bDeleteVaskFolderClick();
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_TRUE(form->isVisible());
}

} // namespace
} // namespace qx::explorer
