// qxexplorer_screens: pictures of QxExplorer's windows for the documentation.
//
//   qxexplorer_screens <output-folder>
//
// Opens the explorer's main window over sample shared folders and writes, as PNG files, the
// splash window (explorer-splash.png), the root (explorer-root.png), a folder in each view
// (explorer-large-icons.png, explorer-small-icons.png, explorer-list.png, explorer-details.png,
// explorer-thumbnails.png), the details view with every column (explorer-details-columns.png:
// owners, folders, the folder's attributes and the machines' overlays), its header menu
// (explorer-header-menu.png), a row's info tip (explorer-tool-tip.png), the film strip
// (explorer-film-strip.png) and its preview turned right (explorer-film-strip-rotated.png), the
// Switch View menu (explorer-switch-view-menu.png), each menu of the
// menu bar (explorer-menu-file.png, ...-edit, ...-view, ...-help), the Back history
// (explorer-back-history.png), the "Login" dialog (explorer-login.png), the wizard's "Confirm
// password" (explorer-confirm-password.png), every page of the wizard (explorer-wizard-*.png),
// the preferences' program-wide pages and each page of an owned and of a joined folder
// (explorer-preferences-*.png; the owned folder's "Access List" shows three computers), the
// "Add/Modify Remote Computer" form (explorer-machine-id-form.png), the "Save changes" question
// (explorer-save-changes.png), an error box (explorer-error.png), and the context
// menu of shared items for a root with attributes (explorer-context-root.png, with its attribute
// submenu open: explorer-context-attribute.png), a local file (explorer-context-local-file.png),
// a remote file (explorer-context-remote-file.png, with "Download to" open:
// explorer-context-download-to.png), a remote folder with music
// (explorer-context-remote-folder.png) and two items (explorer-context-two-items.png). Made for Xvfb
// (scripts/screenshots.sh); Qt's offscreen platform works as well.
//
// The folders come from QxLib over sample data (sample_qxlib, which the explorer's tests use as
// well): plain data, no server, nothing sent. It runs in a home of its own, removed at the end. Exit status 0 when
// every file was written.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLinearGradient>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPolygonF>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>
#include <QTreeView>
#include <QTreeWidget>

#include "core/shellutils.h"
#include "explorer/access_list.h"
#include "explorer/access_list_page.h"
#include "explorer/context_frame.h"
#include "explorer/context_menu_qx.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/explorer_form.h"
#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/login.h"
#include "explorer/login_form.h"
#include "explorer/preferences_form.h"
#include "explorer/shell_details.h"
#include "explorer/wizard_form.h"
#include "platform/registry.h"
#include "tools/sample_qxlib.h"
#include "tools/screen_camera.h"
#include "widgets/about_form.h"
#include "widgets/dialog_placement.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using screens::PumpUntil;
using sample::SampleFolder;
using sample::SampleFolders;

// The wizard and the preferences are not opened here.
class ClosedDialogs : public ExplorerDialogs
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

// A small landscape for a picture's thumbnail: sky, sun and ground in colours of its own. Drawn
// in the thumbnail loader's thread, so it paints shapes only (no text).
QImage SamplePicture(std::string const& name)
{
    struct Look
    {
        char const* Name;
        QColor Sky;
        QColor Horizon;
        QColor Ground;
        QColor Sun;
    };
    static Look const looks[] = {
        { "harbour.jpg", QColor(90, 160, 230), QColor(200, 230, 250), QColor(30, 90, 150), QColor(255, 250, 210) },
        { "sunset.jpg", QColor(60, 40, 120), QColor(250, 140, 60), QColor(40, 30, 50), QColor(255, 210, 90) },
        { "old-town.png", QColor(120, 180, 220), QColor(230, 220, 200), QColor(170, 100, 70), QColor(255, 255, 230) },
    };
    Look look = looks[0];
    for (auto const& candidate : looks)
    {
        if (name == candidate.Name)
        {
            look = candidate;
        }
    }
    QImage picture(160, 120, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 80);
    sky.setColorAt(0, look.Sky);
    sky.setColorAt(1, look.Horizon);
    painter.fillRect(0, 0, 160, 80, sky);
    painter.setPen(Qt::NoPen);
    painter.setBrush(look.Sun);
    painter.drawEllipse(QPointF(110, 50), 16, 16);
    painter.fillRect(0, 80, 160, 40, look.Ground);
    painter.setBrush(look.Ground.darker(130));
    painter.drawPolygon(QPolygonF({ QPointF(0, 80), QPointF(40, 52), QPointF(75, 80) }));
    return picture;
}

// The information text the library gives a file, in its line breaks: one block per machine that
// has it; Anna's pictures are on Ben's machine as well.
std::string InfoTip(std::string const& name, std::int32_t size, bool bens)
{
    auto block = [&](char const* user, char const* computer, char const* path)
    {
        return "Owner: " + std::string(user) + "\r\nComputer: " + computer + "\r\nPath: " + path +
            "\r\nSize: " + std::to_string(size) + "\r\nDate: 12/07/2024 14:52";
    };
    bool const both = !bens && (name.ends_with(".jpg") || name.ends_with(".png"));
    std::string tip = (both ? "2" : "1") + std::string(" source(s):\r\n\r\n") +
        (bens ? block("ben", "BEN-DESKTOP", "/home/ben/Pictures/Holidays/") :
                block("anna", "ANNA-LAPTOP", "/home/anna/Holiday Photos 2024/"));
    if (both)
    {
        tip += "\r\n\r\n" + block("ben", "BEN-DESKTOP", "/home/ben/Pictures/Holidays/");
    }
    return tip;
}

// Two shared folders: "Holiday Photos 2024", logged on, with two folders, pictures and papers,
// and "Project Plans", which asks for a password. Fixed dates, so that the pictures do not
// change from one run to the next.
struct SampleShares
{
    ComPtr<SampleFolders> Folders = platform::MakeComObject<SampleFolders>();
    ComPtr<SampleFolder> Holiday = platform::MakeComObject<SampleFolder>();
    ComPtr<SampleFolder> Plans = platform::MakeComObject<SampleFolder>();
    ComPtr<SampleFolder> Band = platform::MakeComObject<SampleFolder>();
    std::shared_ptr<sample::SampleDownloads> Downloads = std::make_shared<sample::SampleDownloads>();

    SampleShares(std::filesystem::path const& junction, std::filesystem::path const& temporary)
    {
        Holiday->Name = "Holiday Photos 2024";
        Holiday->Host = "anna-laptop";
        Holiday->LoggedOn = true;
        Holiday->Attributes = "Album;Text|Rating;Number|Reviewed by;Text";
        Plans->Name = "Project Plans";
        Plans->Host = "office-pc";
        Plans->PassiveLogonMethod = lmPassword;
        Downloads->Picture = SamplePicture;

        auto add = [this](std::string const& list, sample::SampleEntry entry, ComPtr<SampleFolder> const& folder)
        {
            entry.Folder = folder;
            if (entry.ComputerName.empty())
            {
                entry.ComputerName = folder == Holiday ? "ANNA-LAPTOP" : "OFFICE-PC";
                entry.UserId = folder == Holiday ? "anna" : "tom";
                entry.RemoteHomePath = folder == Holiday ? "/home/anna/Holiday Photos 2024/" : "/srv/plans/";
            }
            return Folders->Add(list, std::move(entry));
        };
        auto folder = [](std::string name, std::string id, bool shared = false)
        {
            auto entry = sample::DirEntry(std::move(name), std::move(id));
            entry.IsVaskFolder = shared;
            entry.OverlayIndex = shared ? 0 : 1; // the shared folder's mark; else the owner's slot
            entry.LastWriteTime = 45480.41;
            return entry;
        };
        add("", folder("Holiday Photos 2024", "{HOLIDAY}", true), Holiday);
        add("", folder("Project Plans", "{PLANS}", true), Plans);

        add("{HOLIDAY}", folder("Beach", "{BEACH}"), Holiday);
        add("{HOLIDAY}", folder("Mountains", "{MOUNTAINS}"), Holiday);
        // Anna's files carry her machine's overlay (slot 1), Ben's his (slot 2); one of Anna's
        // is synchronised (17).
        struct Sample
        {
            char const* Name;
            std::int32_t Size;
            double Written;
            bool Bens;
            std::int32_t Overlay;
            char const* Album;
            char const* Rating;
            char const* Reviewer;
        };
        static constexpr Sample files[] = {
            { "harbour.jpg", 2'418'311, 45503.62, false, 1, "Coast", "5", "Ben" },
            { "sunset.jpg", 3'102'540, 45504.85, true, 2, "Coast", "4", "Anna" },
            { "old-town.png", 1'870'004, 45506.44, false, 17, "Towns", "3", "Ben" },
            { "itinerary.pdf", 184'320, 45470.39, false, 1, "", "", "" },
            { "budget.xlsx", 22'716, 45472.70, true, 2, "", "", "Anna" },
            { "notes.txt", 1'204, 45510.33, false, 1, "", "", "" },
        };
        int number = 0;
        for (auto const& file : files)
        {
            auto entry = sample::FileEntry(file.Name, "{FILE" + std::to_string(++number) + "}", file.Size);
            entry.LastWriteTime = file.Written;
            entry.OverlayIndex = file.Overlay;
            entry.ComputerName = file.Bens ? "BEN-DESKTOP" : "ANNA-LAPTOP";
            entry.UserId = file.Bens ? "ben" : "anna";
            entry.RemoteHomePath = file.Bens ? "/home/ben/Pictures/Holidays/" : "/home/anna/Holiday Photos 2024/";
            entry.Attributes = { file.Album, file.Rating, file.Reviewer };
            entry.InfoTip = InfoTip(file.Name, file.Size, file.Bens);
            entry.RemoteFilename = "/home/anna/Holiday Photos 2024/" + std::string(file.Name);
            entry.CacheFilename = (junction / "Holiday Photos 2024" / file.Name).string();
            entry.TempFilename = (temporary / file.Name).string();
            entry.Downloads = Downloads;
            add("{HOLIDAY}", std::move(entry), Holiday);
        }
        add("{BEACH}", sample::FileEntry("waves.jpg", "{WAVES}", 2'900'112), Holiday);
        add("{MOUNTAINS}", sample::FileEntry("summit.jpg", "{SUMMIT}", 3'311'870), Holiday);
        AddBand(junction);
    }

    // "Band Rehearsals": a workflow folder with attributes that this machine and Bert's share,
    // for the context menu's pictures.
    void AddBand(std::filesystem::path const& junction)
    {
        Band->Name = "Band Rehearsals";
        Band->Id = "{BAND}";
        Band->Host = "bert-desktop";
        Band->LoggedOn = true;
        Band->Attributes = "Instrument;Guitar;Drums;Vocals|Status;Draft;Final";
        Band->MatchAttr = "Status=Final";
        Band->Machines = { { "{5B1D0E7A-0C55-4E5B-9F1A-2D8C6E3B7A10}", "BERT-DESKTOP" } };
        std::string const home = "/home/me/Band Rehearsals";
        auto entry = [&](sample::SampleEntry item, bool local, std::string const& relative)
        {
            item.Folder = Band;
            item.FolderId = "{BAND}";
            item.Local = local;
            item.ComputerName = local ? GetLocalComputerName() : "BERT-DESKTOP";
            item.MachineId = local ? "{0D9F3C2B-7E61-4A0B-8C5D-1F2E3A4B5C6D}" : Band->Machines.front().first;
            item.RelativePath = relative;
            item.LocalPaths = { home, "/media/backup/Band Rehearsals" };
            item.RemoteFilename = (local ? home : "/home/bert/Band") + relative + item.Name;
            for (char& c : item.RemoteFilename)
            {
                c = c == '\\' ? '/' : c;
            }
            item.CacheFilename = (junction / "Band Rehearsals" / item.Name).string();
            item.LastWriteTime = 45500.5;
            item.NamedAttributes = { { "Instrument", "Guitar" }, { "Status", "Draft" } };
            return item;
        };
        auto root = entry(sample::DirEntry("Band Rehearsals", "{BAND}"), false, "\\");
        root.IsVaskFolder = true;
        Folders->Add("", root);
        Folders->Add("{BAND}", entry(sample::DirEntry("Recordings", "{RECORDINGS}"), false, "\\"));
        Folders->Add("{BAND}", entry(sample::FileEntry("setlist.txt", "{SETLIST}", 812), true, "\\"));
        auto score = entry(sample::FileEntry("score.pdf", "{SCORE}", 240'118), false, "\\");
        auto mine = entry(sample::FileEntry("score.pdf", "{SCORE-MINE}", 239'002), true, "\\");
        score.Siblings = { mine };
        Folders->Add("{BAND}", score);
        Folders->Add(
            "{RECORDINGS}",
            entry(sample::FileEntry("Take 1.mp3", "{TAKE1}", 4'120'331), false, "\\Recordings\\"));
        Folders->Add(
            "{RECORDINGS}",
            entry(sample::FileEntry("Take 2.MP3", "{TAKE2}", 3'998'120), false, "\\Recordings\\"));
    }
};

// Takes the next modal window (or, with Popup, the next pop-up menu) when it is up, then closes it.
void TakeNextModal(screens::Photographer& camera, char const* file_name, bool popup = false);

// The wizard's questions answered Yes, without boxes.
class AgreeingWizardUi : public WizardUi
{
public:
    void ShowError(std::string const&) override
    {
    }
    bool AskYesNo(std::string const&) override
    {
        return true;
    }
    void ShowInformation(std::string const&) override
    {
    }
};

// Every page of the wizard, reached as a user reaches it: first publishing a local folder, then
// joining a remote one whose gateway grants collaboration (so "Share Local Folder" comes up).
void TakeWizard(screens::Photographer& camera, QWidget* parent, std::filesystem::path const& home)
{
    constexpr char const* FolderGuid = "{6B1F3C2A-9D4E-4F70-8A15-2C3D4E5F6A7B}";
    auto const garden = home / "Garden Photos";
    std::filesystem::create_directories(garden);
    auto const mine = home / "Shared With Club";
    std::filesystem::create_directories(mine);
    auto folders = platform::MakeComObject<SampleFolders>();
    folders->FindAnswers = { { FolderGuid, 0 } };
    folders->LogonAnswers = { { FolderGuid, 0 }, { FolderGuid, 0 } };
    AgreeingWizardUi ui;
    WizardContext context;
    context.Folders = folders;
    context.Ui = &ui;
    context.Reload = [](std::string const&) {
    };
    context.ShareExists = [](std::string_view)
    {
        return false;
    };
    context.ConfirmPassword = [](QWidget*, std::string const&)
    {
        return true;
    };

    auto run = [&](auto&& steps)
    {
        TWizForm wizard(context, parent);
        wizard.resize(600, 460);
        wizard.show();
        steps(wizard);
        wizard.hide();
    };
    run(
        [&](TWizForm& wizard)
        {
            camera.Take(&wizard, "explorer-wizard-welcome.png");
            wizard.next();
            camera.Take(&wizard, "explorer-wizard-add-vaskfolder.png");
            wizard.next();
            wizard.edHomePath->setText(QString::fromStdString(garden.string()));
            camera.Take(&wizard, "explorer-wizard-folder-to-share.png");
            wizard.next();
            wizard.rbReaderPassword->setChecked(true);
            wizard.edPasswordReader->setText("roses");
            camera.Take(&wizard, "explorer-wizard-security-1.png");
            wizard.next();
            camera.Take(&wizard, "explorer-wizard-security-2.png");
            wizard.next();
            camera.Take(&wizard, "explorer-wizard-name.png");
        });
    run(
        [&](TWizForm& wizard)
        {
            wizard.next();
            wizard.rbJoinToVaskFolder->setChecked(true);
            wizard.next();
            wizard.edHostAddress->setText("club.example.org");
            camera.Take(&wizard, "explorer-wizard-source-address.png");
            wizard.next();
            wizard.edSourceVaskFolderName->setText("Garden Club");
            camera.Take(&wizard, "explorer-wizard-selecting-source.png");
            wizard.next();
            wizard.edPassivePassword->setText("tulips");
            camera.Take(&wizard, "explorer-wizard-join-security-1.png");
            wizard.next();
            wizard.edActivePassword->setText("compost");
            camera.Take(&wizard, "explorer-wizard-join-security-2.png");
            wizard.next();
            wizard.edHomePath2->setText(QString::fromStdString(mine.string()));
            camera.Take(&wizard, "explorer-wizard-share-local-folder.png");
            wizard.next();
            camera.Take(&wizard, "explorer-wizard-join-name.png");
        });
}

// The preferences: the program-wide pages, every page of a folder this machine publishes (its
// access list with three computers, and the form that modifies one) and of a joined folder, and
// the question when the folder changes with edits unsaved.
void TakePreferences(screens::Photographer& camera, QWidget* parent)
{
    constexpr char const* OwnedId = "{3A4B5C6D-7E8F-4091-A2B3-C4D5E6F7A8B9}";
    constexpr char const* JoinedId = "{9F8E7D6C-5B4A-4392-8170-6E5D4C3B2A19}";
    auto folders = platform::MakeComObject<SampleFolders>();
    auto owned = platform::MakeComObject<SampleFolder>();
    owned->Id = OwnedId;
    owned->Name = "Garden Club";
    owned->FolderOwner = true;
    owned->Host = "club.example.org";
    owned->HomePath = "/home/anna/Garden Club/";
    owned->PassiveLogonMethod = 1;
    owned->PassivePassword = "tulips";
    owned->Hosts = "backup.example.org:3215;10.0.0.7:4000";
    owned->WorkflowFolder = true;
    owned->Attributes = "Status;Planned;Sown;Harvested|Bed;North;South|";
    auto joined = platform::MakeComObject<SampleFolder>();
    joined->Id = JoinedId;
    joined->Name = "Team Music";
    joined->Host = "music.example.net";
    joined->Port = 4000;
    joined->PassiveLogonMethod = 1;
    joined->PassivePassword = "melody";
    joined->Attributes = "Genre;Jazz;Folk|";
    for (auto const& folder : { owned, joined })
    {
        auto entry = sample::DirEntry(folder->Name, folder->Id);
        entry.IsVaskFolder = true;
        entry.Folder = folder;
        folders->Add("", std::move(entry));
    }
    struct Machine
    {
        char const* Id;
        char const* Computer;
        std::int32_t Read;
        std::int32_t Collaboration;
    };
    static constexpr Machine machines[] = {
        { "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F", "ANNA-LAPTOP", 4, 4 },
        { "2D3E4F5A-6B7C-4D8E-9FA0-1B2C3D4E5F60", "BEN-DESKTOP", 4, 0 },
        { "3E4F5A6B-7C8D-4E9F-A0B1-2C3D4E5F6071", "OLD-PC", 3, 3 },
    };
    for (auto const& machine : machines)
    {
        auto key = platform::RegistryKey::Open(
            std::string(FolderPermissionsKeyPath) + OwnedId + "\\{" + machine.Id + "}",
            true);
        if (!key || !key->WriteString(ComputerNameValue, machine.Computer) ||
            !key->WriteInteger(ReadAccessValue, machine.Read) ||
            !key->WriteInteger(CollaborationAccessValue, machine.Collaboration))
        {
            throw std::runtime_error("the sample access list could not be stored");
        }
    }

    PreferencesContext context;
    context.Folders = folders;
    context.ExplorerSelection = "Garden Club";
    context.ReloadFolder = [](std::string const&) {
    };
    context.ReloadPolicies = [] {
    };
    TPreferenceForm form(std::move(context), parent);
    form.resize(1060, 540);
    form.show();
    form.FormShow();

    // Chosen as a user does, with a click (the folder chosen at the start keeps its pages in
    // front until then); a picture shows the page it is named after, or none is taken.
    auto general = [&](int item, int tab, char const* page, char const* file_name)
    {
        QTreeWidgetItem* node = form.tvGeneral->topLevelItem(item);
        form.tvGeneral->setCurrentItem(node);
        emit form.tvGeneral->itemClicked(node, 0);
        auto* tabs = qobject_cast<QTabWidget*>(form.Pages->currentWidget());
        if (tabs == nullptr || tabs == form.pcFolder)
        {
            throw std::runtime_error(std::string("the preferences do not show ") + page);
        }
        tabs->setCurrentIndex(tab);
        if (tabs->tabText(tab) != page)
        {
            throw std::runtime_error(
                std::string("the preferences show ") + tabs->tabText(tab).toStdString() + " instead of " + page);
        }
        camera.Take(&form, file_name);
    };
    general(0, 0, "Start Options", "explorer-preferences-start-options.png");
    general(1, 0, "Peer-to-Peer Download", "explorer-preferences-peer-to-peer.png");
    general(1, 1, "Music", "explorer-preferences-music.png");

    auto folder_pages = [&](int item, char const* kind)
    {
        QTreeWidgetItem* node = form.tvFolders->topLevelItem(item);
        form.tvFolders->setCurrentItem(node);
        emit form.tvFolders->itemClicked(node, 0);
        if (form.Pages->currentWidget() != form.pcFolder)
        {
            throw std::runtime_error("the preferences do not show the folder's pages");
        }
        for (int tab = 0; tab < form.pcFolder->count(); ++tab)
        {
            if (!form.pcFolder->isTabVisible(tab))
            {
                continue;
            }
            form.pcFolder->setCurrentIndex(tab);
            std::string const file_name = "explorer-preferences-" + std::string(kind) + "-" +
                form.pcFolder->tabText(tab).toLower().replace(' ', '-').toStdString() + ".png";
            camera.Take(&form, file_name.c_str());
        }
    };
    folder_pages(0, "owned");

    // "Modify" on the access list's second computer.
    form.pcFolder->setCurrentWidget(form.tsAccessList);
    form.AccessList->suiListView1->setCurrentItem(form.AccessList->suiListView1->topLevelItem(1));
    form.AccessList->RunForm = [&camera](TQxMachineIdForm& machine_form)
    {
        machine_form.show();
        camera.Take(&machine_form, "explorer-machine-id-form.png");
        return false;
    };
    form.AccessList->bModifyMachineId->click();

    folder_pages(1, "joined");

    // An edit left unsaved, then the other folder chosen: "Save changes" asks (Cancel stays).
    form.pcFolder->setCurrentIndex(0);
    form.edFolderName->setText("Team Music and Songs");
    TakeNextModal(camera, "explorer-save-changes.png");
    form.tvFolders->setCurrentItem(form.tvFolders->topLevelItem(0));
    form.hide();
}

void TakeNextModal(screens::Photographer& camera, char const* file_name, bool popup)
{
    QTimer::singleShot(
        0,
        [&camera, file_name, popup]
        {
            QWidget* box = nullptr;
            PumpUntil(
                [&box, popup]
                {
                    box = popup ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
                    return box != nullptr;
                });
            camera.Take(box, file_name);
            if (box != nullptr)
            {
                box->close();
            }
        });
}

// Pops up the menu of a selection in the window's list and takes it; with Open, that item's
// submenu opens as a user's Right key would open it, and is taken too.
void TakeContextMenu(
    screens::Photographer& camera,
    TExplorerForm& window,
    std::string const& folder_id,
    std::vector<std::string> const& ids,
    char const* file_name,
    QAction* open = nullptr,
    char const* submenu_file_name = nullptr)
{
    TContextMenuQx menu(window.ContextFrame(), folder_id, ids);
    QMenu* popup = menu.QueryContextMenu();
    popup->popup(window.mapToGlobal(QPoint(320, 120)));
    if (open != nullptr)
    {
        PumpUntil([popup] { return screens::Exposed(popup); });
        popup->setActiveAction(open);
        QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
        QApplication::sendEvent(popup, &right);
        PumpUntil([open] { return open->menu()->isVisible(); });
    }
    camera.Take(popup, file_name);
    if (open != nullptr)
    {
        camera.Take(open->menu(), submenu_file_name);
        open->menu()->hide();
    }
    popup->hide();
    PumpUntil([popup] { return !popup->isVisible(); });
}

void TakeContextMenus(screens::Photographer& camera, TExplorerForm& window)
{
    auto const band = window.Store().FindById("{BAND}");
    if (!band || !window.Browse(*band))
    {
        throw std::runtime_error("the sample folder for the context menu could not be opened");
    }
    TFrame1& frame = window.ContextFrame();
    TakeContextMenu(
        camera,
        window,
        "",
        { "{BAND}" },
        "explorer-context-root.png",
        frame.miAttribute1,
        "explorer-context-attribute.png");
    TakeContextMenu(camera, window, "{BAND}", { "{SETLIST}" }, "explorer-context-local-file.png");
    TakeContextMenu(
        camera,
        window,
        "{BAND}",
        { "{SCORE}" },
        "explorer-context-remote-file.png",
        frame.miDownloadTo,
        "explorer-context-download-to.png");
    TakeContextMenu(camera, window, "{BAND}", { "{RECORDINGS}" }, "explorer-context-remote-folder.png");
    TakeContextMenu(camera, window, "{BAND}", { "{SCORE}", "{RECORDINGS}" }, "explorer-context-two-items.png");
}

// The details view with every column in sight, its header menu and a row's info tip.
void TakeDetails(TExplorerForm& window, screens::Photographer& camera)
{
    QSize const size = window.size();
    window.resize(1280, size.height());
    QHeaderView* header = window.Details().header();
    for (int column = 0; column < header->count(); ++column)
    {
        window.Details().resizeColumnToContents(column);
    }
    camera.Take(&window, "explorer-details-columns.png");

    // A right click on the header opens its menu of columns.
    TakeNextModal(camera, "explorer-header-menu.png", true);
    QPoint const on_header(header->sectionViewportPosition(FolderColumn) + 10, header->height() / 2);
    QContextMenuEvent click(QContextMenuEvent::Mouse, on_header, header->viewport()->mapToGlobal(on_header));
    QApplication::sendEvent(header->viewport(), &click);

    // The mouse resting on a picture shows where it is found.
    auto* list = static_cast<ListModel*>(window.Details().model());
    if (auto const harbour = window.Store().FindById("{FILE1}"))
    {
        QRect const row = window.Details().visualRect(list->IndexOf(*harbour));
        QPoint const at = row.topLeft() + QPoint(30, row.height() / 2);
        QHelpEvent hover(QEvent::ToolTip, at, window.Details().viewport()->mapToGlobal(at));
        QApplication::sendEvent(window.Details().viewport(), &hover);
        QWidget* tip = nullptr;
        PumpUntil(
            [&tip]
            {
                for (QWidget* shown : QApplication::topLevelWidgets())
                {
                    if (shown->inherits("QTipLabel") && shown->isVisible())
                    {
                        tip = shown;
                    }
                }
                return tip != nullptr;
            });
        camera.Take(tip, "explorer-tool-tip.png");
        QToolTip::hideText();
    }
    window.resize(size);
}

bool TakeAll(std::filesystem::path const& output, std::filesystem::path const& home)
{
    auto const junction = home / "junction";
    SampleShares sample(junction, home / "tmp-copies");
    ClosedDialogs dialogs;
    TqxAboutForm about;
    QtLoginUi login(nullptr);

    ExplorerContext context;
    context.CreateFolders = [&sample]
    {
        return ComPtr<IQxFolders>(sample.Folders);
    };
    context.Dialogs = &dialogs;
    context.About = &about;
    context.Login = &login;
    context.JunctionPath = junction.string() + "/";
    context.ShowError = [](QWidget* parent, std::string const& text)
    {
        ShowErrorBox(parent, text);
    };
    context.Timings.SplashTime = 1h; // the splash window stays until it is taken
    TExplorerForm window(std::move(context));
    window.resize(900, 560);
    window.show();

    screens::Photographer camera("qxexplorer_screens", output);
    camera.Take(&about, "explorer-splash.png");
    about.hide();

    camera.Take(&window, "explorer-root.png");

    auto const holiday = window.Store().FindById("{HOLIDAY}");
    if (!holiday || !window.Browse(*holiday))
    {
        throw std::runtime_error("the sample folder could not be opened");
    }
    struct View
    {
        ViewStyle Style;
        char const* FileName;
    };
    static constexpr View views[] = {
        { ViewStyle::LargeIcons, "explorer-large-icons.png" },
        { ViewStyle::SmallIcons, "explorer-small-icons.png" },
        { ViewStyle::List, "explorer-list.png" },
        { ViewStyle::Details, "explorer-details.png" },
        { ViewStyle::Thumbnails, "explorer-thumbnails.png" },
    };
    for (auto const& view : views)
    {
        window.SetViewStyle(view.Style);
        if (view.Style == ViewStyle::Thumbnails)
        {
            // The pictures come from the library one by one; they are all drawn once each has been asked for.
            PumpUntil([&sample] { return sample.Downloads->Taken().size() >= 3; });
        }
        camera.Take(&window, view.FileName);
        if (view.Style == ViewStyle::Details)
        {
            TakeDetails(window, camera);
        }
    }

    // The film strip with the preview of the picture chosen in it.
    window.Actions().actFilmStrip->trigger();
    if (auto const harbour = window.Store().FindById("{FILE1}"))
    {
        auto* list = static_cast<ListModel*>(window.List().model());
        window.List().selectionModel()->setCurrentIndex(list->IndexOf(*harbour), QItemSelectionModel::ClearAndSelect);
    }
    camera.Take(&window, "explorer-film-strip.png");
    window.ImagePanel().bRotateRight->trigger();
    camera.Take(&window, "explorer-film-strip-rotated.png");

    // The Switch View button's menu, open below the button.
    for (auto* button : window.findChild<QToolBar*>("Toolbar")->findChildren<QToolButton*>())
    {
        if (button->defaultAction() == window.Actions().actSwitchView && button->menu() != nullptr)
        {
            button->menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
            camera.Take(button->menu(), "explorer-switch-view-menu.png");
            button->menu()->hide();
        }
    }
    window.SetViewStyle(ViewStyle::LargeIcons);

    // Each menu as a click on its title opens it.
    for (auto* action : window.menuBar()->actions())
    {
        if (action->menu() == nullptr)
        {
            continue;
        }
        std::string const file_name = "explorer-menu-" + action->text().remove('&').toLower().toStdString() + ".png";
        window.menuBar()->setActiveAction(action);
        camera.Take(action->menu(), file_name.c_str());
        action->menu()->hide();
        PumpUntil([action] { return !action->menu()->isVisible(); });
    }

    // A few steps into the folders, then the Back button's list of where the window has been.
    for (auto const* id : { "{BEACH}", "{HOLIDAY}", "{MOUNTAINS}" })
    {
        if (auto const node = window.Store().FindById(id))
        {
            window.Browse(*node);
        }
    }
    window.findChild<QMenu*>("pmNewestToOldest")
        ->popup(window.mapToGlobal(QPoint(10, window.findChild<QToolBar*>("Toolbar")->geometry().bottom())));
    camera.Take(window.findChild<QMenu*>("pmNewestToOldest"), "explorer-back-history.png");
    window.findChild<QMenu*>("pmNewestToOldest")->hide();

    // The password dialog of a folder whose stored password was refused.
    {
        TQxLoginForm form(sample.Plans, "", login, &window);
        form.show();
        camera.Take(&form, "explorer-login.png");
    }

    // The wizard's "Confirm password" for a folder's new password.
    {
        TfrmPassword form("secret", &window);
        form.show();
        camera.Take(&form, "explorer-confirm-password.png");
    }

    TakeContextMenus(camera, window);
    TakeWizard(camera, &window, home);
    TakePreferences(camera, &window);

    // The box a folder that cannot be reached shows.
    TakeNextModal(camera, "explorer-error.png");
    login.ShowOpenError(LogonErrorText(10));

    window.close();
    return camera.AllWritten();
}

} // namespace
} // namespace qx::explorer

int main(int argc, char** argv)
{
    if (argc != 2 || argv[1][0] == '-')
    {
        std::fprintf(stderr, "usage: qxexplorer_screens <output-folder>\n");
        return 2;
    }
    try
    {
        // The folder as given, before HOME and TMPDIR change.
        auto const output = std::filesystem::absolute(argv[1]);
        std::filesystem::create_directories(output);

        qx::screens::TemporaryHome const home("qxexplorer-screens");
        QApplication application(argc, argv);
        qx::KeepDialogsOnScreen(application);
        bool const written = qx::explorer::TakeAll(output, home.Root());
        return written ? 0 : 1;
    }
    catch (std::exception const& e)
    {
        std::fprintf(stderr, "qxexplorer_screens: %s\n", e.what());
        return 1;
    }
}
