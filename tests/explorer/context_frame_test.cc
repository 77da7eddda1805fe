/*
 * Tests the context menu that TContextMenuQx prepares on a TFrame1: which items show for a
 * selection, their captions and submenu entries, and what running each entry does. The fixture
 * wires the frame to fake folders, preset UI answers, a folder dialog with a set answer, counted
 * dialogs, a launcher that records paths and can be made to fail, and logs of change notices. Each
 * test fills the fake folders, calls QueryContextMenu, then runs an entry through InvokeCommand or
 * a popup. The checks look at the recorded action calls, files in the sandbox home, and which
 * notices reached the views.
 */
#include "explorer/context_frame.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "core/shellutils.h"
#include "explorer/browse_for_folder.h"
#include "explorer/change_notifier.h"
#include "explorer/context_menu_qx.h"
#include "explorer/explorer_dialogs.h"
#include "explorer/qt_text.h"
#include "tests/explorer/fake_qxlib.h"
#include "tests/explorer/menu_keys.h"
#include "tests/explorer/recording_menu_ui.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

namespace fs = std::filesystem;
using test::FakeEntry;
using test::FakeFolder;
using test::FakeFolders;
using test::RecordingMenuUi;

// Records each dialog title and returns Answer; an empty Answer acts as a cancel.
class AnsweringFolderDialog : public FolderDialog
{
public:
    std::optional<std::string> Answer;
    std::vector<std::string> Titles;

    std::optional<std::string> ChooseFolder(
        std::string const& title,
        std::string const&,
        std::string const&,
        std::string const&) override
    {
        Titles.push_back(title);
        return Answer;
    }
};

// The new-folder dialog always declines; the options dialog only counts its runs.
class CountingDialogs : public ExplorerDialogs
{
public:
    int Options = 0;
    bool RunNewVaskfolder(QWidget*) override
    {
        return false;
    }
    bool RunOptions(QWidget*) override
    {
        ++Options;
        return false;
    }
};

// The menu as a user sees it: visible items in order, separators as "-", submenus with their
// entries in brackets, check marks as "*".
std::string Describe(TFrame1 const& frame)
{
    std::string text;
    for (QAction* item : frame.Items())
    {
        if (!item->isVisible())
        {
            continue;
        }
        // " | " goes only between visible items, never before the first.
        text += text.empty() ? "" : " | ";
        text += item->isSeparator() ? std::string("-") : item->text().toStdString();
        if (item->menu() != nullptr)
        {
            text += "[";
            bool first = true;
            for (QAction* entry : item->menu()->actions())
            {
                // text() is the caption as stored, so a literal "&" appears doubled, as the "R&&D"
                // case expects.
                text += (first ? "" : "|") + entry->text().toStdString() + (entry->isChecked() ? "*" : "");
                first = false;
            }
            text += "]";
        }
    }
    return text;
}

// The Ids one kind of change notice named while the log lived.
class NoticeLog
{
public:
    // Connects to the process-wide notifier and stores every id the chosen signal sends.
    explicit NoticeLog(void (ChangeNotifier::*signal)(QString const&))
        : connection_(QObject::connect(
              &ChangeNotifier::Process(),
              signal,
              [this](QString const& id) { ids_.push_back(id.toStdString()); }))
    {
    }
    ~NoticeLog()
    {
        // The lambda captures this, so the connection is cut before the log goes away. For the
        // same reason the log cannot be copied.
        QObject::disconnect(connection_);
    }
    NoticeLog(NoticeLog const&) = delete;
    NoticeLog& operator=(NoticeLog const&) = delete;

    std::size_t size() const
    {
        return ids_.size();
    }
    std::vector<std::string> const& Ids() const
    {
        return ids_;
    }

private:
    QMetaObject::Connection connection_;
    std::vector<std::string> ids_;
};

class ContextFrameTest : public ::testing::Test
{
protected:
    ContextFrameTest()
    {
        // Attributes holds bar-separated parts, each a name followed by its values, split on ";".
        // MatchAttr holds "name=value" rules split on ";".
        music->Id = "{MUSIC}";
        music->Attributes = "Genre;Rock;Pop;|Mood;Calm";
        music->MatchAttr = "SubGenre=Rock;mood=CALM";
        music->Machines = { { "{M1}", "PC" }, { "{M2}", "PC" } };
        plain->Id = "{PLAIN}";
        many->Id = "{MANY}";
        // Six attributes, which the menu shows in its five attribute items.
        many->Attributes = "A1;x|A2;x|A3;x|A4;x|A5;x|A6;x";

        ContextFrameContext context;
        context.CreateFolders = [this]
        {
            // Every menu gets the same shared fake folders, so entries added during a test are
            // seen by the next menu.
            return ComPtr<IQxFolders>(folders);
        };
        context.Dialogs = &dialogs;
        context.Ui = &ui;
        context.Folders = &folder_dialog;
        context.Launch = [this](std::string const& path)
        {
            launched.push_back(path);
            // Records every path. Success holds only while launch_failure is empty; otherwise that
            // text is returned as the reason.
            return platform::OpenOutcome{ launch_failure.empty(), launch_failure };
        };
        context.ReloadServer = [this](std::string const& id)
        {
            reloaded.push_back(id);
        };
        // frame is declared after every member its lambdas use, so it is destroyed before them.
        frame = std::make_unique<TFrame1>(std::move(context));
    }

    FakeEntry Entry(std::string name, std::string id, ComPtr<FakeFolder> const& folder, bool directory = false)
    {
        // Every entry shares one action recorder, computer "ALPHA" and machine "{M1}", and takes
        // its FolderId from the folder.
        FakeEntry entry = directory ? test::DirEntry(std::move(name), std::move(id)) :
                                      test::FileEntry(std::move(name), std::move(id));
        entry.Folder = folder;
        entry.FolderId = folder->Id;
        entry.Actions = actions;
        entry.ComputerName = "ALPHA";
        entry.MachineId = "{M1}";
        return entry;
    }

    FakeEntry Root(std::string id, ComPtr<FakeFolder> const& folder)
    {
        // A root uses its id as its name and is a directory marked IsVaskFolder, which brings in
        // the "Filter: " items and Delete.
        FakeEntry entry = Entry(id, id, folder, true);
        entry.IsVaskFolder = true;
        return entry;
    }

    std::string Show(std::vector<std::string> const& ids)
    {
        // A fresh menu on the same frame each time; QueryContextMenu sets the frame's items, which
        // Describe then reads.
        TContextMenuQx menu(*frame, "{PARENT}", ids);
        menu.QueryContextMenu();
        return Describe(*frame);
    }

    // Prepares the menu for the selection and clicks the entry with this caption (in the
    // submenu of Item, or Item itself when Entry is empty).
    void Click(std::vector<std::string> const& ids, QAction* item, QString const& entry = {})
    {
        TContextMenuQx menu(*frame, "{PARENT}", ids);
        menu.QueryContextMenu();
        ASSERT_TRUE(item->isVisible()) << item->objectName().toStdString();
        QAction* chosen = item;
        if (!entry.isEmpty())
        {
            chosen = nullptr;
            auto const entries = item->menu()->actions();
            for (QAction* candidate : entries)
            {
                // The first entry with the caption wins, even when a later one has the same text.
                if (candidate->text() == entry && chosen == nullptr)
                {
                    chosen = candidate;
                }
            }
            ASSERT_NE(chosen, nullptr) << entry.toStdString();
        }
        menu.InvokeCommand(chosen);
        // After InvokeCommand, the menu holds no clicked item.
        EXPECT_EQ(menu.ClickedItem(), nullptr);
    }

    void ClickNth(std::vector<std::string> const& ids, QAction* item, int index)
    {
        TContextMenuQx menu(*frame, "{PARENT}", ids);
        menu.QueryContextMenu();
        // Picks by position, for entries whose captions are alike; unlike Click, it does not check
        // visibility.
        menu.InvokeCommand(item->menu()->actions().at(index));
    }

    test::Sandbox sandbox;
    // Reads the sandbox's home, so sandbox must be declared, and thus built, before it.
    fs::path home = sandbox.Home();
    ComPtr<FakeFolders> folders = platform::MakeComObject<FakeFolders>();
    ComPtr<FakeFolder> music = platform::MakeComObject<FakeFolder>();
    ComPtr<FakeFolder> plain = platform::MakeComObject<FakeFolder>();
    ComPtr<FakeFolder> many = platform::MakeComObject<FakeFolder>();
    std::shared_ptr<test::FakeActions> actions = std::make_shared<test::FakeActions>();
    RecordingMenuUi ui;
    AnsweringFolderDialog folder_dialog;
    CountingDialogs dialogs;
    std::vector<std::string> launched;
    std::string launch_failure; // not empty: nothing opens, for this reason
    std::vector<std::string> reloaded;
    std::unique_ptr<TFrame1> frame;
    NoticeLog folder_changed{ &ChangeNotifier::FolderChanged };
    NoticeLog item_deleted{ &ChangeNotifier::ItemDeleted };
    NoticeLog item_changed{ &ChangeNotifier::ItemChanged };
};

TEST_F(ContextFrameTest, VisibilityCaptionsAndEntriesFollowTheSelection)
{
    folders->Add("", Root("{ROOT}", music));
    folders->Add("", Root("{BARE}", plain));
    folders->Add("", Root("{SIX}", many));

    auto local = Entry("song.txt", "{LOCAL}", plain);
    local.Local = true;
    local.RemoteFilename = "/home/me/share/sub/song.txt";
    // The local path plus the relative path, with backslashes made slashes, gives
    // "/home/me/share/sub/" as the single entry of both submenus.
    local.RelativePath = "\\sub\\";
    local.LocalPaths = { "/home/me/share" };
    folders->Add("{BARE}", local);

    auto remote = Entry("report.doc", "{REMOTE}", music);
    remote.RemoteFilename = "/srv/a/docs/report.doc";
    remote.RelativePath = "\\docs\\";
    // Two local paths give two "Download to" entries, "/home/me/share/docs/" and
    // "/data/extra/docs/", followed by "...".
    remote.LocalPaths = { "/home/me/share", "/data/extra" };
    remote.NamedAttributes = { { "Genre", "Pop" } };
    auto twin = Entry("report.doc", "{TWIN}", music);
    twin.RemoteFilename = "C:\\share\\docs\\report.doc";
    // An "&" and a tab in a peer's name check how captions escape and replace them.
    twin.ComputerName = "R&D\tCtrl+Q";
    twin.MachineId = "{M2}";
    remote.Siblings = { twin };
    folders->Add("{ROOT}", remote);

    auto other = Entry("plan.doc", "{OTHER}", music);
    other.RemoteFilename = "/srv/a/plans/plan.doc";
    other.RelativePath = "\\plans\\";
    other.LocalPaths = { "/home/me/share" };
    folders->Add("{ROOT}", other);

    auto album = Entry("music", "{ALBUM}", plain, true);
    album.RemoteFilename = "/srv/a/music";
    album.RelativePath = "\\";
    album.LocalPaths = { "/home/me/share" };
    folders->Add("{BARE}", album);
    auto track = Entry("Track.MP3", "{TRACK}", plain);
    track.RemoteFilename = "/srv/a/music/Track.MP3";
    folders->Add("{ALBUM}", track);

    auto source = Entry("sub", "{SOURCE}", plain, true);
    source.Local = true;
    source.RemoteFilename = "/home/me/share/sub";
    folders->Add("{BARE}", source);

    auto movable = Entry("a.txt", "{MOVABLE}", plain);
    movable.Local = true;
    movable.RemoteFilename = "/home/me/share/sub/a.txt";
    movable.RelativePath = "\\sub\\";
    // "/home/me/share" and "/home/me/share/" both name the file's own place and are left out.
    // "/HOME/me/share" differs in case and is offered.
    movable.LocalPaths = { "/home/me/share", "/data/extra", "/HOME/me/share", "/home/me/share/" };
    folders->Add("{BARE}", movable);

    struct Case
    {
        std::vector<std::string> Ids;
        std::string Menu;
    };
    Case const cases[] = {
        // A root: "Filter: " items whose check marks compare whole rules ("Genre=Rock" lies
        // inside "SubGenre=Rock" and is not checked; "mood=CALM" matches ignoring case).
        { { "{ROOT}" }, "Delete | - | Filter: Genre[Rock|Pop] | Filter: Mood[Calm*] | - | Properties" },
        { { "{BARE}" }, "Delete | - | Properties" },
        // Six lines give five items, the fourth above the third.
        { { "{SIX}" },
          "Delete | - | Filter: A1[x] | Filter: A2[x] | Filter: A4[x] | Filter: A3[x] | Filter: A5[x] | - | Properties" },
        // A local file with one source: no "Open from".
        { { "{LOCAL}" },
          "Open | - | Open Containing Folder[/home/me/share/sub/] | Remove File(s) from[/home/me/share/sub/] | -" },
        // A remote file held by two machines; a peer's "&" is shown as it is, its tab as a blank
        // (it would start a shortcut's text).
        { { "{REMOTE}" },
          "Open | - | Open from[/srv/a/docs/ - ALPHA|C:\\share\\docs\\ - R&&D Ctrl+Q] | Get as Temporary Content | "
          "Download to[/home/me/share/docs/|/data/extra/docs/|...] | - | Genre[Rock|Pop*] | Mood[Calm]" },
        // A remote directory with an ".MP3" below: "Download to" ends in "..." with one local path.
        { { "{ALBUM}" }, "Open | - | Download to[/home/me/share/|...] | Play Music" },
        { { "{SOURCE}" },
          "Open | - | Open Source Folder[/home/me/share/sub/] | Remove Folder(s)[/home/me/share/sub/] | -" },
        // "Move to" leaves out the directory the file lies in; other letter case is another place.
        { { "{MOVABLE}" },
          "Open | - | Open Containing Folder[/home/me/share/sub/] | Remove File(s) from[/home/me/share/sub/] | "
          "Move to[/data/extra/sub/|/HOME/me/share/sub/] | -" },
        // Two items: what both show, with the second one's entries.
        { { "{REMOTE}", "{OTHER}" },
          "Get as Temporary Content | Download to[/home/me/share/plans/|...] | - | Genre[Rock|Pop] | Mood[Calm]" },
        { { "{REMOTE}", "{ROOT}" }, "- | Filter: Genre[Rock|Pop] | Filter: Mood[Calm*]" },
        { { "{GONE}" }, "" },
    };
    // Labels each failure with the first selected id.
    for (auto const& c : cases)
    {
        EXPECT_EQ(Show(c.Ids), c.Menu) << c.Ids.front();
    }
    // Open is a plain item, not a submenu.
    EXPECT_EQ(frame->miOpen->menu(), nullptr);
    TContextMenuQx menu(*frame, "", { "{REMOTE}" });
    menu.QueryContextMenu();
    // For a file, the default action is Open; for a root, Delete.
    EXPECT_EQ(frame->ContextMenu->defaultAction(), frame->miOpen);
    TContextMenuQx root_menu(*frame, "", { "{ROOT}" });
    root_menu.QueryContextMenu();
    EXPECT_EQ(frame->ContextMenu->defaultAction(), frame->miDelete);
}

TEST_F(ContextFrameTest, OpenRunsThroughTheVerbOnFilesOnly)
{
    folders->Add("{F}", Entry("a.txt", "{A}", plain));
    folders->Add("{F}", Entry("d", "{D}", plain, true));
    TContextMenuQx file_menu(*frame, "{F}", { "{A}" });
    // Verbs match whatever their letter case, and "explore" is refused.
    EXPECT_TRUE(file_menu.InvokeVerb("OPEN"));
    EXPECT_FALSE(file_menu.InvokeVerb("explore"));
    TContextMenuQx directory_menu(*frame, "{F}", { "{D}" });
    EXPECT_TRUE(directory_menu.InvokeVerb("open"));
    // Opening the directory succeeds but records no Open call; only the file's Open reaches the
    // actions.
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Open {A}" });
}

TEST_F(ContextFrameTest, DeleteAsksThenRemovesReloadsAndTellsTheViews)
{
    folders->Add("", Root("{ROOT}", music));
    ui.DeleteAnswer = false;
    // The first answer is no, so nothing is removed.
    Click({ "{ROOT}" }, frame->miDelete);
    EXPECT_TRUE(folders->Removed.empty());
    ui.DeleteAnswer = true;
    Click({ "{ROOT}" }, frame->miDelete);
    EXPECT_EQ(ui.DeleteQuestions, 2);
    // Removal and reload use the root's folder id "{MUSIC}", while the delete notice names the
    // entry "{ROOT}".
    EXPECT_EQ(folders->Removed, std::vector<std::string>{ "{MUSIC}" });
    EXPECT_EQ(reloaded, std::vector<std::string>{ "{MUSIC}" });
    EXPECT_EQ(item_deleted.Ids(), std::vector<std::string>{ "{ROOT}" });
}

TEST_F(ContextFrameTest, PurgeMovesTemporaryCopiesToTheTrashAndNotifiesOnlyOnSuccess)
{
    auto copy = Entry("a.txt", "{A}", plain);
    copy.Cached = true;
    copy.TempFilename = (home / "tmp-copies" / "a.txt").string();
    test::WriteFile(copy.TempFilename, "copy");
    folders->Add("{F}", copy);
    auto gone = Entry("b.txt", "{B}", plain);
    gone.Cached = true;
    gone.TempFilename = (home / "tmp-copies" / "b.txt").string();
    folders->Add("{F}", gone);

    // The trash refuses a path that is not there: the user is told which, nothing is cleared and
    // the views are told nothing.
    try
    {
        // "{B}" has no file at its temporary name. The trash refusal reaches the caller as a
        // runtime_error naming that path.
        Click({ "{B}" }, frame->miClearCache);
        ADD_FAILURE() << "no error";
    }
    catch (std::runtime_error const& error)
    {
        EXPECT_NE(std::string(error.what()).find(gone.TempFilename), std::string::npos) << error.what();
    }
    EXPECT_TRUE(actions->Calls.empty());
    EXPECT_EQ(folder_changed.size(), 0u);

    ui.TrashAnswer = false;
    // The user declines the trash question, so the copy stays.
    Click({ "{A}" }, frame->miClearCache);
    EXPECT_TRUE(fs::exists(copy.TempFilename));

    ui.TrashAnswer = true;
    Click({ "{A}" }, frame->miClearCache);
    EXPECT_FALSE(fs::exists(copy.TempFilename));
    // The trash lives under XDG_DATA_HOME/Trash/files, where the copy keeps its contents.
    fs::path const trash = fs::path(qgetenv("XDG_DATA_HOME").toStdString()) / "Trash" / "files" / "a.txt";
    EXPECT_EQ(test::ReadFile(trash), "copy");
    EXPECT_EQ(ui.TrashQuestions.back(), std::vector<std::string>{ copy.TempFilename });
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "ClearCache {A}" });
    // The notice names the folder the menu was opened in, "{PARENT}", not the item.
    EXPECT_EQ(folder_changed.Ids(), std::vector<std::string>{ "{PARENT}" });
}

TEST_F(ContextFrameTest, GetAsTemporaryContentLeavesAReadOnlyCopy)
{
    auto file = Entry("a.txt", "{A}", plain);
    file.CacheFilename = (home / "junction" / "share" / "a.txt").string();
    file.TempFilename = (home / "tmp-copies" / "a.txt").string();
    test::WriteFile(file.TempFilename, "an older copy");
    folders->Add("{F}", file);

    actions->DownloadResult = false;
    // A failed download sends no folder notice.
    Click({ "{A}" }, frame->miDownload);
    EXPECT_EQ(folder_changed.size(), 0u);

    actions->DownloadResult = true;
    actions->Calls.clear();
    Click({ "{A}" }, frame->miDownload);
    // The two spaces show an empty target. The sync download is followed by clearing the cache for
    // the item.
    EXPECT_EQ(actions->Calls, (std::vector<std::string>{ "Download {A}  sync", "ClearCache {A}" }));
    EXPECT_EQ(test::ReadFile(file.TempFilename), "downloaded");
    EXPECT_FALSE(fs::exists(file.CacheFilename));
    // The fresh temporary copy replaces the older one and is left read-only for all: 0444.
    EXPECT_EQ(fs::status(file.TempFilename).permissions() & fs::perms::all, fs::perms(0444));
    EXPECT_EQ(folder_changed.size(), 1u);
}

TEST_F(ContextFrameTest, DownloadToKeepsTheTreeUnlessAFolderWasChosen)
{
    auto album = Entry("music", "{ALBUM}", plain, true);
    album.RemoteFilename = "/srv/a/music";
    album.RelativePath = "\\";
    album.LocalPaths = { (home / "share").string() };
    folders->Add("{F}", album);
    auto disc = Entry("disc 1", "{DISC}", plain, true);
    folders->Add("{ALBUM}", disc);
    folders->Add("{DISC}", Entry("one.mp3", "{ONE}", plain));
    auto mine = Entry("mine.mp3", "{MINE}", plain);
    mine.Local = true;
    folders->Add("{ALBUM}", mine);

    std::string const share = (home / "share").string();
    // Choosing a local path keeps the tree below the album, so "one.mp3" goes to share/music/disc
    // 1/. The local "mine.mp3" is not downloaded.
    Click({ "{ALBUM}" }, frame->miDownloadTo, QText(share + "/"));
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Download {ONE} " + share + "/music/disc 1/ async" });

    actions->Calls.clear();
    folder_dialog.Answer = std::nullopt;
    // A cancelled folder dialog starts nothing.
    Click({ "{ALBUM}" }, frame->miDownloadTo, "...");
    EXPECT_TRUE(actions->Calls.empty());
    folder_dialog.Answer = "/chosen";
    Click({ "{ALBUM}" }, frame->miDownloadTo, "...");
    // A folder chosen through "..." receives the files flat, without the album's tree.
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Download {ONE} /chosen/ async" });
    EXPECT_EQ(folder_dialog.Titles.back(), "Select folder to browse");

    // Side by side, a second "one.mp3" would replace the first: it is left out, and the user told.
    auto disc2 = Entry("disc 2", "{DISC2}", plain, true);
    folders->Add("{ALBUM}", disc2);
    folders->Add("{DISC2}", Entry("one.mp3", "{ONE-TOO}", plain));
    actions->Calls.clear();
    // In the flat target the second "one.mp3" would overwrite the first: it is skipped and an
    // error is thrown after the first download is started.
    EXPECT_THROW(Click({ "{ALBUM}" }, frame->miDownloadTo, "..."), std::runtime_error);
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Download {ONE} /chosen/ async" });
    actions->Calls.clear();
    Click({ "{ALBUM}" }, frame->miDownloadTo, QText(share + "/"));
    // Under the tree the two "one.mp3" go to their own disc folders, so both download.
    EXPECT_EQ(
        actions->Calls,
        (std::vector<std::string>{ "Download {ONE} " + share + "/music/disc 1/ async",
                                   "Download {ONE-TOO} " + share + "/music/disc 2/ async" }));
}

TEST_F(ContextFrameTest, DownloadToAsksBeforeReplacingAUsersFile)
{
    fs::path const chosen = home / "chosen";
    test::WriteFile(chosen / "one.mp3", "the user's own");
    folders->Add("{F}", Entry("one.mp3", "{ONE}", plain));
    folders->Add("{F}", Entry("two.mp3", "{TWO}", plain));
    folder_dialog.Answer = chosen.string();

    ui.ReplaceAnswer = false;
    Click({ "{ONE}", "{TWO}" }, frame->miDownloadTo, "...");
    // The existing file raises one replace question; declining it skips that file while "{TWO}"
    // still downloads.
    EXPECT_EQ(ui.ReplaceQuestions, std::vector<std::string>{ (chosen / "one.mp3").string() });
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Download {TWO} " + chosen.string() + "/ async" });

    actions->Calls.clear();
    ui.ReplaceAnswer = true;
    Click({ "{ONE}" }, frame->miDownloadTo, "...");
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Download {ONE} " + chosen.string() + "/ async" });
}

TEST_F(ContextFrameTest, RemoveFoldersRemovesEachSelectedDirectoryAtTheChosenPlace)
{
    fs::path const place = home / "share";
    for (auto const* name : { "one", "two" })
    {
        test::WriteFile(place / name / "inside.txt", name);
        auto directory = Entry(name, std::string("{") + name + "}", plain, true);
        directory.Local = true;
        directory.RemoteFilename = (place / name).string();
        folders->Add("{F}", directory);
    }
    test::WriteFile(place / "three" / "inside.txt", "stays");

    // The entry's caption picks the place; both selected directories are trashed there after one
    // question listing both.
    Click({ "{one}", "{two}" }, frame->miRemoveOriginal, QText((place / "two").string() + "/"));
    ASSERT_EQ(ui.TrashQuestions.size(), 1u);
    EXPECT_EQ(ui.TrashQuestions[0], (std::vector<std::string>{ (place / "one").string(), (place / "two").string() }));
    EXPECT_FALSE(fs::exists(place / "one"));
    EXPECT_FALSE(fs::exists(place / "two"));
    // The sibling "three" is not selected and stays.
    EXPECT_TRUE(fs::exists(place / "three" / "inside.txt"));
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "ClearCache {two}" });
    EXPECT_EQ(folder_changed.size(), 1u);
    // Their only copies are gone: the views drop their rows without waiting for the listing.
    EXPECT_EQ(item_deleted.Ids(), (std::vector<std::string>{ "{one}", "{two}" }));
}

TEST_F(ContextFrameTest, MoveToAsksBeforeReplacingAndMovesIntoTheTarget)
{
    fs::path const share = home / "share";
    fs::path const extra = home / "extra";
    auto file = Entry("a.txt", "{A}", plain);
    file.Local = true;
    file.RemoteFilename = (share / "sub" / "a.txt").string();
    file.RelativePath = "\\sub\\";
    file.LocalPaths = { share.string(), extra.string() };
    folders->Add("{F}", file);
    test::WriteFile(file.RemoteFilename, "new");
    test::WriteFile(extra / "sub" / "a.txt", "old");
    QString const target = QText((extra / "sub").string() + "/");

    ui.ReplaceAnswer = false;
    // Declining to replace leaves both files as they were and sends no notice.
    Click({ "{A}" }, frame->miMoveTo, target);
    EXPECT_EQ(test::ReadFile(extra / "sub" / "a.txt"), "old");
    EXPECT_TRUE(fs::exists(file.RemoteFilename));
    EXPECT_EQ(folder_changed.size(), 0u);

    ui.ReplaceAnswer = true;
    Click({ "{A}" }, frame->miMoveTo, target);
    // Accepting replaces "old" with the moved file and removes the source; one cache clear and one
    // notice follow.
    EXPECT_EQ(ui.ReplaceQuestions.back(), (extra / "sub" / "a.txt").string());
    EXPECT_EQ(test::ReadFile(extra / "sub" / "a.txt"), "new");
    EXPECT_FALSE(fs::exists(file.RemoteFilename));
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "ClearCache {A}" });
    EXPECT_EQ(folder_changed.size(), 1u);
}

TEST_F(ContextFrameTest, MoveToMovesOnlyLocalFilesNeverAPeersPath)
{
    fs::path const share = home / "share";
    fs::path const extra = home / "extra";
    auto file = Entry("a.txt", "{A}", plain);
    file.Local = true;
    file.RemoteFilename = (share / "a.txt").string();
    file.RelativePath = "\\";
    file.LocalPaths = { share.string(), extra.string() };
    folders->Add("{F}", file);
    test::WriteFile(file.RemoteFilename, "mine");
    // A user's file that a peer's own path text happens to name.
    fs::path const victim = home / "private" / "b.txt";
    test::WriteFile(victim, "private");

    // The second item was not listed when the menu was prepared; it arrives, from a peer, while
    // the menu is open.
    TContextMenuQx menu(*frame, "{PARENT}", { "{A}", "{LATE}" });
    menu.QueryContextMenu();
    ASSERT_TRUE(frame->miMoveTo->isVisible());
    auto late = Entry("b.txt", "{LATE}", plain);
    late.RemoteFilename = victim.string();
    folders->Add("{F}", late);
    // "{LATE}" is not local, so it is not moved from the path it names. The move throws because
    // not every item moved.
    EXPECT_THROW(menu.InvokeCommand(frame->miMoveTo->menu()->actions().at(0)), std::runtime_error);

    // "{A}" still moved, while the user's file under "private" is untouched and nothing named
    // b.txt reaches the target.
    EXPECT_EQ(test::ReadFile(extra / "a.txt"), "mine");
    EXPECT_EQ(test::ReadFile(victim), "private");
    EXPECT_FALSE(fs::exists(extra / "b.txt"));
    // Not everything moved: the user is told, the views are not told it did.
    EXPECT_EQ(folder_changed.size(), 0u);
}

TEST_F(ContextFrameTest, SubmenuEntriesNameTheirTargetNotTheirCaption)
{
    // Two machines with one computer name and one directory: the second entry opens the second.
    auto file = Entry("a.txt", "{A}", music);
    file.RemoteFilename = "/srv/docs/a.txt";
    file.ComputerName = "PC";
    auto twin = file;
    twin.Id = "{A-TWIN}";
    twin.MachineId = "{M2}";
    file.Siblings = { twin };
    file.Local = false;
    folders->Add("{F}", file);
    // Both entries read "PC" and the same directory; the index picks the twin on machine "{M2}".
    ClickNth({ "{A}" }, frame->miOpenFrom, 1);
    ClickNth({ "{A}" }, frame->miOpenFrom, 0);
    EXPECT_EQ(actions->Calls, (std::vector<std::string>{ "Open {A-TWIN}", "Open {A}" }));

    // Uploads go to the MachineID behind the entry; remote files below are skipped.
    auto directory = Entry("d", "{D}", music, true);
    directory.Local = true;
    directory.RemoteFilename = "/home/me/share/d";
    folders->Add("{F}", directory);
    auto mine = Entry("mine.txt", "{MINE}", music);
    mine.Local = true;
    folders->Add("{D}", mine);
    folders->Add("{D}", Entry("theirs.txt", "{THEIRS}", music));
    actions->Calls.clear();
    // Entry 1 uploads to "{M2}"; only the local "mine.txt" goes, and "theirs.txt" is skipped.
    ClickNth({ "{D}" }, frame->miUploadTo, 1);
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "UploadTo {MINE} {M2}" });

    // The folder path is handed to the launcher as shown in its caption.
    Click({ "{D}" }, frame->miOpenContainingFolder, "/home/me/share/d/");
    EXPECT_EQ(launched, std::vector<std::string>{ "/home/me/share/d/" });
}

TEST_F(ContextFrameTest, PlayMusicWritesThePlaylistAndHandsItToThePlayer)
{
    auto album = Entry("music", "{ALBUM}", plain, true);
    album.RemoteFilename = "C:\\music";
    folders->Add("{F}", album);
    auto track = Entry("Track.MP3", "{TRACK}", plain);
    track.RemoteFilename = "C:\\music\\Track.MP3";
    track.FolderId = "{PLAIN}";
    folders->Add("{ALBUM}", track);
    folders->Add("{ALBUM}", Entry("cover.jpg", "{COVER}", plain));

    // Only the ".MP3" track goes into the playlist; "cover.jpg" is not a track.
    Click({ "{ALBUM}" }, frame->miPlayMusic);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], GetTempDir() + "playlist.m3u");
    // In fn, backslashes become "/" and the rest is percent-encoded, so "C:\music\Track.MP3"
    // becomes "C%3A/music/Track.MP3"; braces in the ids become %7B and %7D.
    EXPECT_EQ(
        test::ReadFile(launched[0]),
        "#EXTM3U\r\n#EXTINF:0,Track.MP3\r\nhttp://localhost:4771/?mid=%7BM1%7D&fid=%7BPLAIN%7D&fn=C%3A/music/Track.MP3\r\n");
}

TEST_F(ContextFrameTest, WithoutAProgramToOpenThemThePlaylistAndFoldersSayWhatWasTried)
{
    auto album = Entry("music", "{ALBUM}", plain, true);
    album.RemoteFilename = "/home/me/share/music";
    album.Local = true;
    folders->Add("{F}", album);
    auto track = Entry("a.mp3", "{TRACK}", plain);
    track.RemoteFilename = "/home/me/share/music/a.mp3";
    track.Local = true;
    folders->Add("{ALBUM}", track);
    launch_failure = "xdg-open could not be started";
    std::string const playlist = GetTempDir() + "playlist.m3u";
    struct Case
    {
        QAction* Item;
        std::string Path;
    };
    for (auto const& c :
         { Case{ frame->miPlayMusic, playlist }, Case{ frame->miOpenContainingFolder, "/home/me/share/music/" } })
    {
        launched.clear();
        try
        {
            // Play Music has no submenu, so it is clicked directly; Open Containing Folder is
            // clicked by its entry's caption.
            Click({ "{ALBUM}" }, c.Item, c.Item == frame->miPlayMusic ? QString() : QString::fromStdString(c.Path));
            ADD_FAILURE() << c.Path << " opened";
        }
        catch (std::runtime_error const& error)
        {
            // The error quotes the path that was tried and appends the launcher's reason.
            EXPECT_EQ(
                std::string(error.what()),
                "No program could open \"" + c.Path + "\": xdg-open could not be started.");
        }
        // The launcher was still tried once with that path.
        EXPECT_EQ(launched, std::vector<std::string>{ c.Path });
    }
}

TEST_F(ContextFrameTest, AnAttributeTextEndedByABarMakesNoNamelessEntry)
{
    auto status = platform::MakeComObject<FakeFolder>();
    status->Id = "{STATUS}";
    status->Attributes = "Status;Draft;Final|"; // as the preferences store one attribute
    folders->Add("", Root("{ROOT}", status));
    folders->Add("{ROOT}", Entry("a.txt", "{A}", status));
    // A root shows the attribute as "Filter: Status", and an item under it as plain "Status".
    for (auto const& [id, caption] : { std::pair{ "{ROOT}", "Filter: Status" }, std::pair{ "{A}", "Status" } })
    {
        TContextMenuQx menu(*frame, "{PARENT}", { id });
        menu.QueryContextMenu();
        EXPECT_TRUE(frame->miAttribute1->isVisible()) << id;
        EXPECT_EQ(frame->miAttribute1->text().toStdString(), caption);
        // The trailing bar adds no nameless attribute, so items 2 to 5 stay hidden.
        for (QAction* item : { frame->miAttribute2, frame->miAttribute3, frame->miAttribute4, frame->miAttribute5 })
        {
            EXPECT_FALSE(item->isVisible()) << id << " " << item->objectName().toStdString();
        }
    }
}

TEST_F(ContextFrameTest, ARootFilterChosenInThePopupIsSetThenRemoved)
{
    folders->Add("", Root("{ROOT}", music));
    // Clears the rules so Genre starts unmarked.
    music->MatchAttr.clear();
    auto choose = [&](char const* value)
    {
        TContextMenuQx menu(*frame, "{PARENT}", { "{ROOT}" });
        test::ChooseInPopup(
            [&] { EXPECT_TRUE(menu.Popup(QPoint(0, 0))); },
            *frame->ContextMenu,
            frame->miAttribute1,
            value);
    };
    // The menu turns the mark as it runs the entry; the rule follows the mark the user saw.
    choose("Rock");
    EXPECT_EQ(music->MatchAttrCalls, std::vector<std::string>{ "Genre=Rock set" });
    EXPECT_EQ(music->MatchAttr, "Genre=Rock;");
    choose("Rock");
    EXPECT_EQ(music->MatchAttrCalls, (std::vector<std::string>{ "Genre=Rock set", "Genre=Rock reset" }));
    EXPECT_EQ(music->MatchAttr, "");
}

TEST_F(ContextFrameTest, FiltersSetOneRuleForEveryRootAndValuesGoToItems)
{
    folders->Add("", Root("{ROOT}", music));
    folders->Add("", Root("{ROOT2}", music));
    Click({ "{ROOT}", "{ROOT2}" }, frame->miAttribute1, "Rock");
    // Two roots on the same folder each set the rule once. Filters on roots send no item notice.
    EXPECT_EQ(music->MatchAttrCalls, (std::vector<std::string>{ "Genre=Rock set", "Genre=Rock set" }));
    EXPECT_EQ(item_changed.size(), 0u);
    Click({ "{ROOT}" }, frame->miAttribute2, "Calm");
    // "mood=CALM" already matches Calm, so clicking it resets the rule.
    EXPECT_EQ(music->MatchAttrCalls.back(), "Mood=Calm reset");

    folders->Add("{ROOT}", Entry("a.txt", "{A}", music));
    Click({ "{A}" }, frame->miAttribute1, "Pop");
    // On an item, the value is written as an attribute call and the views get an ItemChanged for
    // it.
    EXPECT_EQ(actions->Calls, std::vector<std::string>{ "Attribute {A} Genre=Pop" });
    EXPECT_EQ(item_changed.Ids(), std::vector<std::string>{ "{A}" });

    Click({ "{ROOT}" }, frame->miOfProperties);
    // Properties on a root runs the options dialog once.
    EXPECT_EQ(dialogs.Options, 1);
}

} // namespace
} // namespace qx::explorer
