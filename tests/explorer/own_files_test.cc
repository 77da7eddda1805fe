// The explorer's operations on "local" items over the real QxLib objects (not the stand-in):
// a list can name this machine as its owner, and only the files it names inside the folder's own
// directories here are this machine's to open, show, move, remove or play from disk.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "automation/qx_folders.h"
#include "core/file_list_stream.h"
#include "core/playlist.h"
#include "core/shellutils.h"
#include "explorer/context_frame.h"
#include "explorer/context_items.h"
#include "explorer/context_menu_qx.h"
#include "explorer/context_questions.h"
#include "explorer/pidl_qx.h"
#include "explorer/preview_source.h"
#include "explorer/qt_text.h"
#include "explorer/shell_details.h"
#include "explorer/thumbnail_source.h"
#include "platform/directory_search.h"
#include "tests/automation/running_library.h"
#include "tests/explorer/recording_menu_ui.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

namespace fs = std::filesystem;

class OwnFilesTest : public ::testing::Test
{
protected:
    OwnFilesTest()
    {
        ContextFrameContext context;
        context.Ui = &ui_;
        context.CreateFolders = []
        {
            return ComPtr<IQxFolders>(platform::MakeComObject<automation::TQxFolders>());
        };
        context.Launch = [this](std::string const& path)
        {
            launched_.push_back(path);
            return platform::OpenOutcome{ true, {} };
        };
        context.MoveToTrash = [this](std::string const& path)
        {
            trashed_.push_back(path);
            return true;
        };
        frame_ = std::make_unique<TFrame1>(std::move(context));
    }

    static automation::LibrarySettings Recording(std::vector<std::string>& opened)
    {
        automation::LibrarySettings settings;
        settings.OpenFile = [&opened](fs::path const& file)
        {
            opened.push_back(file.string());
            return platform::OpenOutcome{ true, {} };
        };
        settings.MissingOpener = []
        {
            return std::optional<std::string>{};
        };
        return settings;
    }

    // The file object of Entry, found by its Id as the handlers find it.
    static ComPtr<IQxFile> FileOf(std::shared_ptr<TVaskFile> const& entry)
    {
        auto const folders = platform::MakeComObject<automation::TQxFolders>();
        ComPtr<IQxFile> file;
        EXPECT_EQ(folders->FileById(entry->Id(), file.Put()), platform::S_OK);
        return file;
    }

    void Click(std::vector<std::string> const& ids, QAction* item, int entry)
    {
        TContextMenuQx menu(*frame_, "{PARENT}", ids);
        menu.QueryContextMenu();
        menu.InvokeCommand(entry < 0 ? item : item->menu()->actions().at(entry));
    }

    test::Sandbox sandbox_;
    std::vector<std::string> opened_;
    automation::test::RunningLibraryScope running_{ Recording(opened_) };
    fs::path const home_ = sandbox_.Root() / "share";
    fs::path const extra_ = sandbox_.Root() / "extra";
    fs::path const outside_ = sandbox_.Root() / "private";
    std::vector<std::string> launched_;
    std::vector<std::string> trashed_;
    test::RecordingMenuUi ui_;
    std::unique_ptr<TFrame1> frame_;
};

TEST_F(OwnFilesTest, OnlyFilesInsideTheFoldersDirectoriesAreActedOnAsThisMachines)
{
    for (auto const& directory : { home_, outside_ })
    {
        test::WriteFile(directory / "track.mp3", "track");
        test::WriteFile(directory / "photo.jpg", "photo");
    }
    struct Case
    {
        char const* What;
        fs::path Base;
        bool Own;
    };
    Case const cases[] = {
        { "the folder's home path", home_, true },
        { "a directory outside the folder", outside_, false },
    };
    for (auto const& [what, base, own] : cases)
    {
        auto const folder = test::MakeFolder(what, home_.string() + "/");
        folder->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Paths = extra_.string() + "/";
                s.Host = "127.0.0.1";
                s.Port = 1; // no gateway: a download fails at once
            });
        std::string const base_path = base.string() + "/";
        MemoryStream list(test::FileListBytes(
            GetGlobalId(),
            { test::FileRecordBytes("track.mp3", "\\", 320, base_path),
              test::FileRecordBytes("photo.jpg", "\\", 320, base_path) }));
        ASSERT_TRUE(LoadFromStream(folder->Files(), list, 0)) << what;
        auto const track = folder->Files().Item(0);
        auto const photo = folder->Files().Item(1);
        std::string const track_path = (base / "track.mp3").string();
        std::string const photo_path = (base / "photo.jpg").string();
        opened_.clear();
        launched_.clear();
        trashed_.clear();

        // "Open" opens its own file; another one is no file of this machine's to open. The menu
        // offers what acts on this machine's copy only for its own file.
        if (own)
        {
            EXPECT_NO_THROW(Click({ track->Id() }, frame_->miOpen, -1)) << what;
        }
        else
        {
            EXPECT_ANY_THROW(Click({ track->Id() }, frame_->miOpen, -1)) << what;
        }
        EXPECT_EQ(opened_, own ? std::vector<std::string>{ track_path } : std::vector<std::string>{}) << what;
        EXPECT_EQ(frame_->miOpenContainingFolder->isVisible(), own) << what;
        EXPECT_EQ(frame_->miRemoveOriginal->isVisible(), own) << what;
        EXPECT_EQ(frame_->miMoveTo->isVisible(), own) << what;
        if (own)
        {
            Click({ track->Id() }, frame_->miOpenContainingFolder, 0);
            Click({ track->Id() }, frame_->miRemoveOriginal, 0);
            EXPECT_EQ(launched_, std::vector<std::string>{ home_.string() + "/" }) << what;
            EXPECT_EQ(trashed_, std::vector<std::string>{ track_path }) << what;
        }

        // Thumbnails and previews read their pictures from disk only for its own file.
        EXPECT_EQ(GetLocation(*FileOf(photo)) == photo_path, own) << what;
        EXPECT_EQ(PreparePreview(*FileOf(photo)) == photo_path, own) << what;

        // "Play Music" hands the player a file:// address only for its own file.
        std::vector<PlaylistTrack> tracks;
        CollectTracks(*FileOf(track), tracks);
        ASSERT_EQ(tracks.size(), 1u) << what;
        EXPECT_EQ(tracks[0].Local, own) << what;
        EXPECT_EQ(PlaylistText(tracks, 4771).find("file://") != std::string::npos, own) << what;
    }
    EXPECT_EQ(test::ReadFile(outside_ / "track.mp3"), "track");
    EXPECT_EQ(test::ReadFile(outside_ / "photo.jpg"), "photo");
}

// A file of 5 GiB as the library holds it: the item, the Size cell and the info tip all carry the
// whole size.
TEST_F(OwnFilesTest, AFileOfFiveGibibytesKeepsItsWholeSize)
{
    auto const folder = test::MakeFolder("Films", home_.string() + "/");
    auto const entry = test::MakeVersion(folder, "film.mkv", test::Version{ GetGlobalId(), test::At(2004, 1, 1) });
    {
        auto const lock = entry->Guard();
        auto record = entry->GetSearchRec();
        platform::FindData data;
        data.Attributes = platform::faArchive;
        data.LastWriteTime = platform::DateTimeToFileTime(test::At(2004, 1, 1));
        data.SizeHigh = 1;
        data.SizeLow = 0x4000'0000;
        data.FileName = "film.mkv";
        record.FindData = platform::EncodeFindData(data);
        entry->MutableSearchRec() = record;
    }
    TPIDLQx const item = FillItem(*FileOf(entry));
    EXPECT_EQ(item.Size, std::int64_t{ 5 } << 30);
    EXPECT_EQ(ReadItem(BuildItemList(item).value_or(std::vector<std::uint8_t>{})).Size, item.Size);
    CellContext context;
    context.Locale = QLocale::c();
    EXPECT_EQ(CellText(SizeColumn, item, {}, context), "5,120 MB");
    auto const folders = platform::MakeComObject<automation::TQxFolders>();
    std::string const tip = ReadInfoTip(*folders, item.Handle);
    EXPECT_NE(tip.find("\nSize: 5368709120\n"), std::string::npos) << tip;
}

} // namespace
} // namespace qx::explorer
