// The context menu of shared items in real use. Machine A publishes a folder; this process is
// machine B, joined with collaboration and its own share as home path, with its own qxserver.
// xdg-open is a recording script first on PATH. The test opens B's window on the real QxLib and
// uses the menu as a user would: temporary copies, downloads, opening, sources, uploads, music,
// filters, properties and deleting the folder.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTreeView>

#include "core/shellutils.h"
#include "explorer/browse_for_folder.h"
#include "explorer/context_frame.h"
#include "explorer/context_menu_qx.h"
#include "explorer/explorer_form.h"
#include "explorer/list_model.h"
#include "platform/registry.h"
#include "tests/e2e/explorer_machines.h"
#include "tests/explorer/menu_keys.h"
#include "tests/explorer/pump_until.h"
#include "tests/explorer/recording_menu_ui.h"
#include "tests/support/file_text.h"
#include "tests/support/http_client.h"
#include "tests/support/recording_opener.h"

namespace qx::explorer
{
namespace
{

using namespace std::chrono_literals;
using platform::S_OK;
using test::PumpUntil;
namespace fs = std::filesystem;

constexpr char const* FolderName = "Rehearsals";
constexpr char const* Password = "drum-roll";

// Forty MPEG-1 Layer III frames (128 kbit/s, 44.1 kHz, no CRC): 417 bytes each, silent.
std::string MpegFrames()
{
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    std::string frames;
    for (int i = 0; i < 40; ++i)
    {
        frames += frame;
    }
    return frames;
}

class ChosenFolder : public FolderDialog
{
public:
    std::string Answer;
    std::optional<std::string> ChooseFolder(
        std::string const&,
        std::string const&,
        std::string const&,
        std::string const&) override
    {
        return Answer;
    }
};

class CountingDialogs : public test::NoDialogs
{
public:
    int Options = 0;
    bool RunOptions(QWidget*) override
    {
        ++Options;
        return false;
    }
};

class ExplorerContextMenuTest : public test::ExplorerMachines
{
protected:
    // The node of the list row named Name; nullopt when the list does not show it.
    std::optional<NodeId> Row(ListModel const& list, std::string const& name)
    {
        for (int row = 0; row < list.rowCount(); ++row)
        {
            QModelIndex const index = list.index(row, 0);
            if (list.data(index, Qt::DisplayRole).toString().toStdString() == name)
            {
                return list.NodeOf(index);
            }
        }
        return std::nullopt;
    }

    // The entry of Item's submenu whose data is Data.
    static QAction* EntryWithData(QAction* item, QString const& data)
    {
        for (QAction* entry : item->menu()->actions())
        {
            if (entry->data() == data ||
                (entry->data().toStringList().value(0).compare(data, Qt::CaseInsensitive) == 0))
            {
                return entry;
            }
        }
        return nullptr;
    }

    // Clears the launcher's record, runs Action and waits for the launcher's next argument.
    std::string Launched(test::RecordingOpener const& opener, std::function<void()> const& action)
    {
        fs::remove(opener.Record());
        action();
        if (!PumpUntil([&] { return fs::exists(opener.Record()); }, 30s))
        {
            return {};
        }
        std::string text = test::ReadFile(opener.Record());
        while (!text.empty() && text.back() == '\n')
        {
            text.pop_back();
        }
        return text;
    }
};

TEST_F(ExplorerContextMenuTest, BUsesTheMenuOnTheFolderItJoined)
{
    // A shares a report, a song and a file B holds too.
    fs::path const a_share = machine_a_.Root() / "share";
    test::WriteFile(a_share / "report.txt", "quarterly numbers\n");
    test::WriteFile(a_share / "song.mp3", MpegFrames());
    test::WriteFile(a_share / "both.txt", "held twice\n");
    std::string problem;
    auto const published = PublishOnA(FolderName, a_share, Password, &problem);
    ASSERT_FALSE(published.FolderId.empty()) << problem;
    std::string const& folder_id = published.FolderId;

    // B joins with collaboration; its home path holds its own files.
    fs::path const b_share = machine_b_.Root() / "b-share";
    test::WriteFile(b_share / "mine.txt", "only on B\n");
    test::WriteFile(b_share / "both.txt", "held twice\n");
    test::RecordingOpener const opener(machine_b_.Root());
    ComPtr<IQxFolders> folders = MakeFolders();
    ASSERT_TRUE(folders);
    ASSERT_FALSE(FindAtGateway(*folders, published.GatewayPort, FolderName).empty());
    {
        ComPtr<IQxFolder> joined;
        ASSERT_EQ(folders->NewVaskFolder(folder_id, joined.Put()), S_OK);
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->put_name(FolderName), S_OK);
        ASSERT_EQ(joined->put_Host("127.0.0.1"), S_OK);
        ASSERT_EQ(joined->put_Port(published.GatewayPort), S_OK);
        ASSERT_EQ(joined->put_HomePath(b_share.string()), S_OK);
        ASSERT_EQ(joined->put_LocalPaths(""), S_OK);
        ASSERT_EQ(joined->put_PassiveLogonMethod(1), S_OK);
        ASSERT_EQ(joined->put_PassivePassword(Password), S_OK);
        ASSERT_EQ(joined->put_ActiveLogonMethod(1), S_OK);
        ASSERT_EQ(joined->put_ActivePassword(Password), S_OK);
        ASSERT_EQ(joined->put_Attributes("Genre;Rock;Pop"), S_OK);
        ASSERT_EQ(joined->SaveToRegistry(), S_OK);
    }
    ASSERT_TRUE(StartServerOnB());
    ASSERT_TRUE(Reload(b_environment_, folder_id));

    CountingDialogs dialogs;
    test::TypingLoginUi login{ Password };
    std::vector<std::string> errors;
    test::RecordingMenuUi menu_ui;
    ChosenFolder chosen;
    chosen.Answer = (machine_b_.Root() / "chosen").string();
    auto const owned = OpenWindow(
        dialogs,
        login,
        errors,
        [&](ExplorerContext& context)
        {
            context.MenuUi = &menu_ui;
            context.MenuFolderDialog = &chosen;
        });
    TExplorerForm& window = *owned;
    TFrame1& frame = window.ContextFrame();
    auto const found = window.Store().FindById(folder_id);
    ASSERT_TRUE(found);
    NodeId const folder = *found;
    ASSERT_TRUE(window.Browse(folder));
    auto* list = static_cast<ListModel*>(window.Details().model());
    // A's and B's lists reach the gateway a few seconds after their registrations.
    ASSERT_TRUE(test::RefreshUntil(window, *list, 4)) << ::testing::PrintToString(test::ListedNames(*list));
    auto menu_for = [&](std::vector<std::string> const& names)
    {
        std::vector<NodeId> nodes;
        for (auto const& name : names)
        {
            auto const node = Row(*list, name);
            EXPECT_TRUE(node) << name;
            nodes.push_back(node.value_or(RootNode));
        }
        auto menu = window.MakeContextMenu(folder, nodes);
        EXPECT_TRUE(menu);
        menu->QueryContextMenu();
        return menu;
    };

    // "Get as Temporary Content": a read-only copy of A's file, byte for byte.
    fs::path const temporary = GetTempDir() + "report.txt";
    {
        auto menu = menu_for({ "report.txt" });
        ASSERT_TRUE(frame.miDownload->isVisible());
        menu->InvokeCommand(frame.miDownload);
    }
    EXPECT_EQ(test::ReadFile(temporary), "quarterly numbers\n");
    EXPECT_EQ(fs::status(temporary).permissions() & (fs::perms::owner_write | fs::perms::group_write), fs::perms::none);

    // "Open" hands the launcher that copy.
    EXPECT_EQ(Launched(opener, [&] { menu_for({ "report.txt" })->InvokeVerb("open"); }), temporary.string());

    // "Download to" the home path, then (once that copy is in: the pool takes one download of a
    // file at a time) to a folder chosen through "...".
    {
        auto menu = menu_for({ "report.txt" });
        QAction* home = EntryWithData(frame.miDownloadTo, QString::fromStdString(b_share.string() + "/"));
        ASSERT_NE(home, nullptr);
        menu->InvokeCommand(home);
    }
    EXPECT_TRUE(PumpUntil([&] { return test::ReadFile(b_share / "report.txt") == "quarterly numbers\n"; }, 30s));
    {
        auto menu = menu_for({ "report.txt" });
        QAction* browse = frame.miDownloadTo->menu()->actions().back();
        EXPECT_EQ(browse->text(), "...");
        menu->InvokeCommand(browse);
    }
    EXPECT_TRUE(PumpUntil(
        [&] { return test::ReadFile(fs::path(chosen.Answer) / "report.txt") == "quarterly numbers\n"; },
        30s));

    // "Open from" picks A's copy (a temporary copy) or B's own.
    {
        auto menu = menu_for({ "both.txt" });
        ASSERT_TRUE(frame.miOpenFrom->isVisible());
        QAction* from_a = EntryWithData(frame.miOpenFrom, QString::fromStdString(published.MachineId));
        QAction* from_b = EntryWithData(frame.miOpenFrom, QString::fromStdString(GetGlobalIdOrEmpty()));
        ASSERT_NE(from_a, nullptr);
        ASSERT_NE(from_b, nullptr);
        EXPECT_EQ(Launched(opener, [&] { menu->InvokeCommand(from_b); }), (b_share / "both.txt").string());
        EXPECT_EQ(Launched(opener, [&] { menu->InvokeCommand(from_a); }), GetTempDir() + "both.txt");
    }

    // "Upload to" A: A fetches B's file into its junction folder.
    {
        auto menu = menu_for({ "mine.txt" });
        ASSERT_TRUE(frame.miUploadTo->isVisible());
        QAction* to_a = EntryWithData(frame.miUploadTo, QString::fromStdString(published.MachineId));
        ASSERT_NE(to_a, nullptr);
        menu->InvokeCommand(to_a);
    }
    fs::path const a_data = machine_a_.Environment().at("XDG_DATA_HOME");
    EXPECT_TRUE(PumpUntil(
        [&]
        {
            std::error_code error;
            for (auto const& entry : fs::recursive_directory_iterator(a_data, error))
            {
                if (entry.path().filename() == "mine.txt" && test::ReadFile(entry.path()) == "only on B\n")
                {
                    return true;
                }
            }
            return false;
        },
        30s));

    // "Play Music": the playlist's first address, asked of B's qxserver, gives MPEG frames.
    std::string const playlist = Launched(opener, [&] { menu_for({ "song.mp3" })->InvokeCommand(frame.miPlayMusic); });
    ASSERT_EQ(playlist, GetTempDir() + "playlist.m3u");
    std::istringstream lines(test::ReadFile(playlist));
    std::string line;
    std::vector<std::string> entries;
    while (std::getline(lines, line))
    {
        entries.push_back(line);
    }
    ASSERT_EQ(entries.size(), 3u);
    std::string const prefix = "http://localhost:" + std::to_string(b_mp3_port_);
    ASSERT_EQ(entries[2].rfind(prefix, 0), 0u) << entries[2];
    std::string address = entries[2].substr(prefix.size());
    address.pop_back(); // the CR
    auto const body = test::ReplyBody(test::HttpExchange(b_mp3_port_, "GET " + address + " HTTP/1.0\r\n\r\n"));
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body[0], 0xFF);
    EXPECT_EQ(body[1] & 0xE0, 0xE0);

    // In a workflow folder a root filter hides the entries without its value: with "Genre" "Rock"
    // the song (which is "Pop") goes; "Pop" beside it brings the song back. Values are kept only
    // in workflow folders, where remote entries show only through rules: they are set by Id.
    std::string const report_id = window.Store().Find(*Row(*list, "report.txt"))->Item.Id;
    std::string const song_id = window.Store().Find(*Row(*list, "song.mp3"))->Item.Id;
    {
        ComPtr<IQxFile> root;
        ASSERT_EQ(folders->FileById(folder_id, root.Put()), S_OK);
        ASSERT_TRUE(root);
        ComPtr<IQxFolder> shared;
        ASSERT_EQ(root->get_VaskFolder(shared.Put()), S_OK);
        ASSERT_EQ(shared->put_WorkflowFolder(true), S_OK);
        ASSERT_EQ(shared->SaveToRegistry(), S_OK);
    }
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            ComPtr<automation::IQxFiles> listed;
            ComPtr<IQxFile> song;
            return folders->Populate(folder_id, listed.Put()) == S_OK &&
                folders->FileById(song_id, song.Put()) == S_OK && song;
        },
        30s));
    for (auto const& [id, value] : { std::pair{ report_id, "Rock" }, std::pair{ song_id, "Pop" } })
    {
        TContextMenuQx menu(frame, folder_id, { id });
        menu.QueryContextMenu();
        ASSERT_TRUE(frame.miAttribute1->isVisible()) << value;
        menu.InvokeCommand(EntryWithData(frame.miAttribute1, value));
    }
    // Each value is chosen in the popup as a user does: the menu turns the entry's check mark
    // as it runs it, and the rule follows the mark the user saw.
    auto filter = [&](char const* value)
    {
        auto menu = window.MakeContextMenu(RootNode, { folder });
        test::ChooseInPopup(
            [&] { EXPECT_TRUE(menu->Popup(QPoint(0, 0))); },
            *frame.ContextMenu,
            frame.miAttribute1,
            value);
        EXPECT_EQ(frame.miAttribute1->text(), "Filter: Genre");
    };
    auto stored_rules = [&]
    {
        auto const share = platform::RegistryKey::OpenReadOnly("SOFTWARE\\Harlund\\VaskFolders\\Shares\\" + folder_id);
        return share ? share->ReadString("MatchAttr").Value : std::string("(no share key)");
    };
    auto shows = [&](std::string const& name)
    {
        window.Actions().actViewRefreshFolder->trigger();
        return Row(*list, name).has_value();
    };
    filter("Rock");
    EXPECT_EQ(stored_rules(), "Genre=Rock;");
    EXPECT_TRUE(PumpUntil([&] { return !shows("song.mp3"); }, 30s));
    EXPECT_TRUE(shows("report.txt"));
    filter("Pop");
    EXPECT_EQ(stored_rules(), "Genre=Rock;Genre=Pop;");
    EXPECT_TRUE(PumpUntil([&] { return shows("song.mp3"); }, 30s));
    // Chosen again: the rule goes, and the song with it.
    filter("Pop");
    EXPECT_EQ(stored_rules(), "Genre=Rock;");
    EXPECT_TRUE(PumpUntil([&] { return !shows("song.mp3"); }, 30s));
    EXPECT_TRUE(shows("report.txt"));

    // "Properties" opens the preferences.
    window.MakeContextMenu(RootNode, { folder })->InvokeCommand(frame.miOfProperties);
    EXPECT_EQ(dialogs.Options, 1);

    // "Delete" removes the share key, the junction folder and the row.
    fs::path const junction = GetJunctionPath() + FolderName;
    EXPECT_TRUE(fs::exists(junction));
    {
        auto menu = window.MakeContextMenu(RootNode, { folder });
        menu->QueryContextMenu();
        ASSERT_TRUE(frame.miDelete->isVisible());
        menu->InvokeCommand(frame.miDelete);
    }
    EXPECT_FALSE(fs::exists(junction));
    auto const shares = platform::RegistryKey::OpenReadOnly("SOFTWARE\\Harlund\\VaskFolders\\Shares");
    EXPECT_FALSE(shares && shares->SubkeyExists(folder_id));
    EXPECT_FALSE(window.Store().FindById(folder_id));

    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(login.Errors.empty()) << login.Errors.front();
}

} // namespace
} // namespace qx::explorer
