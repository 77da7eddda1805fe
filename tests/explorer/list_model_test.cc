/*
 * Tests ListModel over the sample folders. A fixture lists the share {S} in a NodeStore, builds a
 * model on it and reads back cells, whole columns and header titles as text. The cases cover the
 * column set, which is the fixed columns plus one per library attribute with the count capped at
 * MaxColumnCount, and the text of each kind of cell and of the info tip. They also cover sorting,
 * where folders come first and ties fall back to name, the whole-megabyte sizes shown from two
 * gibibytes up, and when rows are read. Rows are read in the event loop after listing, so tests
 * that depend on read values pump until RowsRead holds, and FileByHandleCalls counts the reads.
 */
#include "explorer/list_model.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <QLocale>

#include "tests/explorer/fake_qxlib.h"
#include "tests/explorer/pump_until.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

using test::FakeEntry;
using test::FakeFolder;
using test::FakeFolders;

// The shared folder {S} below the junction root; its files carry the owner's details.
class ListModelTest : public ::testing::Test
{
protected:
    // Fixes the C locale so size and date texts such as "2,048 MB" and "15 Mar 2023" compare
    // exactly. Then it registers the share at the root with folder_ as its folder, so folder_'s
    // Attributes string decides the share's attribute columns.
    ListModelTest()
    {
        QLocale::setDefault(QLocale::c());
        auto share = test::DirEntry("share", "{S}");
        share.Folder = folder_;
        folders_->Add("", share);
    }
    ~ListModelTest() override
    {
        // Restores the system locale so the C locale set above doesn't carry over into later tests
        // in the same process.
        QLocale::setDefault(QLocale::system());
    }

    // Adds an entry under {S} with the owner ALPHA\ann and paths that make the Folder cell read
    // /home/ann/share/pics/. It returns the stored entry so a test can change its fields before
    // Show lists it.
    FakeEntry& AddFile(FakeEntry entry)
    {
        entry.Folder = folder_;
        entry.ComputerName = "ALPHA";
        entry.UserId = "ann";
        entry.RemoteHomePath = "/home/ann/share/";
        entry.RelativePath = "\\pics\\";
        return folders_->Add("{S}", std::move(entry));
    }

    // A model showing the share.
    ListModel& Show()
    {
        // The root must be listed before {S} can be found by id, and FindById is dereferenced
        // unchecked. The share is then listed before the model is built, and each call builds a
        // new model, so calling Show again after changing folder_->Attributes rebuilds the
        // columns.
        store_.EnsureListed(RootNode);
        NodeId const share = *store_.FindById("{S}");
        store_.EnsureListed(share);
        model_ = std::make_unique<ListModel>(store_, folders_);
        model_->SetFolder(share);
        return *model_;
    }

    QString Cell(int row, int column)
    {
        // Display text of one cell, as the view would show it.
        return model_->data(model_->index(row, column), Qt::DisplayRole).toString();
    }
    QStringList Column(int column)
    {
        QStringList texts;
        for (int row = 0; row < model_->rowCount(); ++row)
        {
            texts.push_back(Cell(row, column));
        }
        return texts;
    }
    // Every cell's text, row by row.
    QStringList AllCells()
    {
        // Used to compare everything a model shows before and after sorting or changing the
        // library's values.
        QStringList cells;
        for (int row = 0; row < model_->rowCount(); ++row)
        {
            for (int column = 0; column < model_->columnCount(); ++column)
            {
                cells.push_back(Cell(row, column));
            }
        }
        return cells;
    }
    QStringList Titles()
    {
        // Header titles in column order, including the empty ones for unnamed attribute columns.
        QStringList titles;
        for (int column = 0; column < model_->columnCount(); ++column)
        {
            titles.push_back(model_->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        }
        return titles;
    }

    test::Sandbox sandbox_;
    ComPtr<FakeFolders> folders_ = platform::MakeComObject<FakeFolders>();
    ComPtr<FakeFolder> folder_ = platform::MakeComObject<FakeFolder>();
    // Declared after folders_ because members are initialised in declaration order and the store
    // takes folders_ when it is built. model_ comes last, so it is destroyed before the store it
    // reads.
    NodeStore store_{ folders_, "/junction/", true };
    std::unique_ptr<ListModel> model_;
};

TEST_F(ListModelTest, ColumnsAreTheFixedOnesAndOnePerAttribute)
{
    // Entries are separated by '|' and the name stands before the first ';', giving the titles
    // Status and Reviewer after the six fixed columns.
    folder_->Attributes = "Status;list;open,done|Reviewer;text";
    AddFile(test::FileEntry("a.txt", "{A}"));
    Show();
    EXPECT_EQ(Titles(), (QStringList{ "Name", "Size", "Type", "Modified", "Owner", "Folder", "Status", "Reviewer" }));

    // Seventeen attributes make 6 + 17 = 23 columns, but only A0 to A14 get titles. A14 sits at
    // column 20, so columns 21 and 22 stay blank in both title and cell even though the row holds
    // 17 values.
    std::string many;
    for (int i = 0; i < 17; ++i)
    {
        many += "A" + std::to_string(i) + ";text|";
    }
    folder_->Attributes = many;
    // The file added above is the share's only entry, so index 0 is a.txt.
    folders_->Lists["{S}"][0].Attributes = std::vector<std::string>(17, "v");
    Show();
    QStringList const titles = Titles();
    ASSERT_EQ(titles.size(), 23);
    EXPECT_EQ(titles[20], "A14");
    EXPECT_EQ(titles[21], "");
    EXPECT_EQ(titles[22], "");
    EXPECT_EQ(Cell(0, 20), "v");
    EXPECT_EQ(Cell(0, 21), "");
    EXPECT_EQ(Cell(0, 22), "");

    // A peer's endless attribute list adds no endless blank columns.
    folder_->Attributes = std::string(1'000'000, '|').insert(0, "A");
    Show();
    // One name followed by a million separators stops at MaxColumnCount instead of adding a blank
    // column per separator, and the first attribute column still reads A.
    EXPECT_EQ(model_->columnCount(), MaxColumnCount);
    EXPECT_EQ(Titles()[6], "A");
}

TEST_F(ListModelTest, CellTexts)
{
    folder_->Attributes = "Status;list";
    auto& picture = AddFile(test::FileEntry("photo.jpg", "{P}", 2048));
    picture.LastWriteTime = 45000.5; // 15 March 2023, 12:00:00
    picture.Attributes = { "done" };
    picture.OverlayIndex = 3;
    // A zero-byte file shows an empty Size cell, and a whole-day time shows the date without a
    // time of day.
    auto& empty = AddFile(test::FileEntry("empty.txt", "{E}", 0));
    empty.LastWriteTime = 45000; // midnight
    empty.RemoteHomePath = "C:\\Share\\";
    empty.RelativePath = "\\docs\\";
    // A directory shows no size and no date, and its type is "Folder".
    AddFile(test::DirEntry("sub", "{D}"));
    // A one-byte file shows as "1 KB".
    AddFile(test::FileEntry("gone.txt", "{G}", 1));
    Show();
    // gone.txt is the fourth entry added, so it sits at index 3.
    folders_->Lists["{S}"][3].Handle = 999; // the library let go of the listed handle
    // Setting the same folder again reloads the rows. The handle of gone.txt no longer resolves,
    // so its row keeps name, size and type but shows no date, owner, folder or attribute.
    model_->SetFolder(model_->Folder());

    // The desktop's text for .txt isn't fixed, so it is read from the row of empty.txt and reused
    // for gone.txt. The .jpg text is likewise read from row 3.
    QString const type_of_text = Cell(1, TypeColumn);
    EXPECT_FALSE(type_of_text.isEmpty());
    // Name, Size, Type, Modified, Owner, Folder, Status
    std::vector<QStringList> const expected = {
        { "sub", "", "Folder", "", "ALPHA\\ann", "/home/ann/share/pics/", "" },
        { "empty.txt", "", type_of_text, "15 Mar 2023", "ALPHA\\ann", "C:\\Share\\docs\\", "" },
        { "gone.txt", "1 KB", type_of_text, "", "", "", "" },
        { "photo.jpg",
          "2 KB",
          Cell(3, TypeColumn),
          "15 Mar 2023 12:00:00",
          "ALPHA\\ann",
          "/home/ann/share/pics/",
          "done" },
    };
    // Rows are folder first, then files by name: sub, empty.txt, gone.txt, photo.jpg.
    ASSERT_EQ(model_->rowCount(), 4);
    for (int row = 0; row < 4; ++row)
    {
        QStringList cells;
        for (int column = 0; column < model_->columnCount(); ++column)
        {
            cells.push_back(Cell(row, column));
        }
        EXPECT_EQ(cells.join('|').toStdString(), expected[static_cast<std::size_t>(row)].join('|').toStdString())
            << row;
    }
    // Reading ItemIdColumn as display text gives nothing.
    EXPECT_EQ(Cell(3, ItemIdColumn), "");
    // Size cells are aligned to the right.
    EXPECT_EQ(
        model_->data(model_->index(3, SizeColumn), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight,
        Qt::AlignRight);
}

TEST_F(ListModelTest, TheInfoTipIsThePlainTextOfTheFileObject)
{
    // The library's line breaks are CR LF.
    AddFile(test::FileEntry("a.txt", "{A}")).InfoTip = "2 source(s):\r\n\r\nALPHA\\ann";
    AddFile(test::FileEntry("b.txt", "{B}")).InfoTip = "<b>bold</b> & more";
    Show();
    // Each CR LF pair becomes a single LF.
    EXPECT_EQ(model_->data(model_->index(0, 0), Qt::ToolTipRole).toString(), "2 source(s):\n\nALPHA\\ann");
    // The tip is returned as rich text with the library's characters escaped, so markup sent by
    // the library shows as its characters rather than as bold text.
    QString const marked = model_->data(model_->index(1, 0), Qt::ToolTipRole).toString();
    EXPECT_TRUE(marked.contains("&lt;b&gt;bold&lt;/b&gt; &amp; more")) << marked.toStdString();
}

TEST_F(ListModelTest, AHeaderClickSortsByThatColumnFoldersFirstTiesByName)
{
    AddFile(test::FileEntry("big.bin", "{B}", 5000));
    AddFile(test::FileEntry("alpha.bin", "{A}", 10));
    AddFile(test::FileEntry("same.bin", "{S1}", 10));
    AddFile(test::DirEntry("zeta", "{Z}"));
    Show();
    // Before any header click, the folder comes first and the files follow by name.
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "alpha.bin", "big.bin", "same.bin" }));

    // alpha.bin and same.bin tie at 10 bytes and fall back to name. In descending order that tie
    // still reads alpha before same, so the name tie-break doesn't turn with the direction.
    model_->sort(SizeColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "alpha.bin", "same.bin", "big.bin" }));
    model_->sort(SizeColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "big.bin", "alpha.bin", "same.bin" }));

    // A row added later takes its sorted place.
    folders_->Add("{S}", test::FileEntry("middle.bin", "{M}", 100));
    // Refreshing the listing picks up middle.bin at 100 bytes. It lands between big.bin and the
    // 10-byte pair because the descending size sort is still in effect.
    store_.Refresh(model_->Folder());
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "big.bin", "middle.bin", "alpha.bin", "same.bin" }));
}

TEST_F(ListModelTest, SizesFromTwoGibibytesUpShowWholeAndSortInTheirOrder)
{
    // Sizes of 2 GiB and more don't fit in 32 bits. Here 5 GiB shows as 5 × 1,024 = 5,120 MB.
    constexpr std::int64_t GiB = std::int64_t{ 1 } << 30;
    struct File
    {
        char const* Name;
        std::int64_t Size;
        char const* Shown;
    };
    // Named against their sizes' order, so that only the sizes sort them.
    File const files[] = {
        { "a.bin", 5 * GiB, "5,120 MB" },
        { "b.bin", 3 * GiB, "3,072 MB" },
        { "c.bin", 2 * GiB, "2,048 MB" },
        { "d.bin", 1024, "1 KB" },
    };
    for (File const& file : files)
    {
        AddFile(test::FileEntry(file.Name, std::string("{") + file.Name + "}", file.Size));
    }
    Show();
    // Ascending order by size is the reverse of the array's order.
    model_->sort(SizeColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "d.bin", "c.bin", "b.bin", "a.bin" }));
    EXPECT_EQ(Column(SizeColumn), (QStringList{ "1 KB", "2,048 MB", "3,072 MB", "5,120 MB" }));
    model_->sort(SizeColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "a.bin", "b.bin", "c.bin", "d.bin" }));
    for (int row = 0; row < model_->rowCount(); ++row)
    {
        // After the descending sort, row i holds files[i].
        auto const& file = files[static_cast<std::size_t>(row)];
        EXPECT_EQ(Cell(row, SizeColumn), file.Shown) << file.Name;
        // The row's item identifier carries it too.
        EXPECT_EQ(ReadItem(store_.Find(model_->NodeOf(model_->index(row, 0)))->ItemList).Size, file.Size) << file.Name;
    }
}

TEST_F(ListModelTest, ALibraryColumnSortsByItsTextIgnoringCaseFoldersFirstTiesByName)
{
    folder_->Attributes = "Status;text";
    // Adds a file whose owner's computer name and single Status value differ only as the case
    // needs.
    auto const add = [&](std::string name, std::string id, std::string computer, std::string status)
    {
        FakeEntry& entry = AddFile(test::FileEntry(std::move(name), std::move(id)));
        entry.ComputerName = std::move(computer);
        entry.Attributes = { std::move(status) };
    };
    add("c.txt", "{C}", "beta", "done");
    add("b.txt", "{B}", "alpha", "Open");
    add("a.txt", "{A}", "ALPHA", "open");
    AddFile(test::DirEntry("zeta", "{Z}"));
    Show();

    model_->sort(OwnerColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "a.txt", "b.txt", "c.txt" }));
    model_->sort(OwnerColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "c.txt", "a.txt", "b.txt" }));
    // Status ignores case: done comes before open and Open, which tie and fall back to name.
    // Descending order puts that pair first, still a.txt before b.txt.
    model_->sort(FirstAttributeColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "c.txt", "a.txt", "b.txt" }));
    model_->sort(FirstAttributeColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "a.txt", "b.txt", "c.txt" }));

    // A row added later takes its place by the same text.
    model_->sort(OwnerColumn, Qt::AscendingOrder);
    // Added directly rather than through AddFile, with owner Alpha\aaron. Ignoring case, "aaron"
    // sorts before "ann", so d.txt lands first among the files.
    FakeEntry added = test::FileEntry("d.txt", "{D}");
    added.Folder = folder_;
    added.ComputerName = "Alpha";
    added.UserId = "aaron";
    folders_->Add("{S}", std::move(added));
    store_.Refresh(model_->Folder());
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "d.txt", "a.txt", "b.txt", "c.txt" }));
    EXPECT_EQ(Cell(1, OwnerColumn), "Alpha\\aaron");
}

// Three files whose every column sorts them in another order (the folder always first).
TEST_F(ListModelTest, EachColumnSortsByWhatItShowsInEitherOrder)
{
    // Each file's size, date, computer, relative path and Status puts it at a different place in
    // the order.
    folder_->Attributes = "Status;text";
    struct File
    {
        char const* Name;
        std::int64_t Size;
        double Modified;
        char const* Computer;
        char const* Relative;
        char const* Status;
    };
    for (File const& file : {
             File{ "a.txt", 300, 45001, "beta", "\\b\\", "z" },
             File{ "b.jpg", 100, 45003, "alpha", "\\c\\", "Y" },
             File{ "c.zzz", 200, 45002, "Gamma", "\\a\\", "x" },
         })
    {
        FakeEntry& entry = AddFile(test::FileEntry(file.Name, std::string("{") + file.Name + "}", file.Size));
        entry.LastWriteTime = file.Modified;
        entry.ComputerName = file.Computer;
        entry.RelativePath = file.Relative;
        entry.Attributes = { file.Status };
    }
    AddFile(test::DirEntry("d", "{D}"));
    Show();
    // The type texts come from the desktop's file types: their order is read from the cells.
    std::vector<std::pair<QString, QString>> by_type;
    // Row 0 is the folder d. Sorting the files by lower-cased type text, then by name, gives the
    // order the type column must produce.
    for (int row = 1; row < model_->rowCount(); ++row)
    {
        by_type.emplace_back(Cell(row, TypeColumn).toLower(), Cell(row, NameColumn));
    }
    std::ranges::sort(by_type);
    QStringList type_order{ "d" };
    for (auto const& [type, name] : by_type)
    {
        type_order.push_back(name);
    }

    struct Case
    {
        int Column;
        QStringList Ascending;
    };
    for (Case const& sorted : {
             Case{ NameColumn, { "d", "a.txt", "b.jpg", "c.zzz" } },
             Case{ SizeColumn, { "d", "b.jpg", "c.zzz", "a.txt" } },
             Case{ TypeColumn, type_order },
             Case{ ModifiedColumn, { "d", "a.txt", "c.zzz", "b.jpg" } },
             Case{ OwnerColumn, { "d", "b.jpg", "a.txt", "c.zzz" } },
             Case{ FolderColumn, { "d", "c.zzz", "a.txt", "b.jpg" } },
             Case{ FirstAttributeColumn, { "d", "c.zzz", "b.jpg", "a.txt" } },
         })
    {
        model_->sort(sorted.Column, Qt::AscendingOrder);
        EXPECT_EQ(Column(NameColumn), sorted.Ascending) << sorted.Column;
        model_->sort(sorted.Column, Qt::DescendingOrder);
        // Descending order reverses only the files, and the folder d stays first.
        QStringList descending = sorted.Ascending.mid(1);
        std::ranges::reverse(descending);
        descending.prepend("d");
        EXPECT_EQ(Column(NameColumn), descending) << sorted.Column;
    }
}

TEST_F(ListModelTest, WhatARowShowsIsReadOnceAndKeptUntilTheRowIsListedAgain)
{
    folder_->Attributes = "Status;text";
    AddFile(test::FileEntry("a.txt", "{A}")).Attributes = { "open" };
    AddFile(test::FileEntry("b.txt", "{B}")).Attributes = { "done" };
    Show();
    int const listed = folders_->FileByHandleCalls; // the shared folder's columns

    // Every cell is read once, then each column is sorted both ways. None of this may read a row
    // from the library a second time.
    QStringList const cells = AllCells();
    for (int column = 0; column < model_->columnCount(); ++column)
    {
        model_->sort(column, Qt::AscendingOrder);
        model_->sort(column, Qt::DescendingOrder);
    }
    model_->sort(NameColumn, Qt::AscendingOrder);
    // Rows are read in the event loop, so the test pumps it before counting calls.
    ASSERT_TRUE(test::PumpUntil([&] { return model_->RowsRead(); }));
    EXPECT_EQ(AllCells(), cells);
    EXPECT_EQ(folders_->FileByHandleCalls - listed, 2); // once per row

    // The library's values change; the rows keep what they showed until the folder is listed.
    for (FakeEntry& entry : folders_->Lists["{S}"])
    {
        entry.ComputerName = "OMEGA";
        entry.Attributes = { "closed" };
    }
    // The cells still show the old values.
    EXPECT_EQ(AllCells(), cells);
    EXPECT_EQ(folders_->FileByHandleCalls - listed, 2);

    int const before = folders_->FileByHandleCalls;
    // Listing the folder again drops what each row kept. Before any pumping, the owner and Status
    // cells asked for already show the new values.
    store_.Refresh(model_->Folder());
    EXPECT_EQ(Cell(0, OwnerColumn), "OMEGA\\ann");
    EXPECT_EQ(Cell(1, FirstAttributeColumn), "closed");
    ASSERT_TRUE(test::PumpUntil([&] { return model_->RowsRead(); }));
    AllCells();
    EXPECT_EQ(folders_->FileByHandleCalls - before, 3); // the columns again, then once per row
}

TEST_F(ListModelTest, RowsAreReadInTheEventLoopAfterListingAndASortBeforeThatIsRightOnceTheyAre)
{
    AddFile(test::FileEntry("a.txt", "{A}")).ComputerName = "gamma";
    AddFile(test::FileEntry("b.txt", "{B}")).ComputerName = "alpha";
    AddFile(test::FileEntry("c.txt", "{C}")).ComputerName = "beta";
    store_.EnsureListed(RootNode);
    NodeId const share = *store_.FindById("{S}");
    store_.EnsureListed(share);
    model_ = std::make_unique<ListModel>(store_, folders_);
    // One row per slice, and a sort that reads nothing itself.
    model_->SetReadLimits({ std::chrono::milliseconds{ 0 }, std::chrono::milliseconds{ 0 }, 0 });
    model_->SetFolder(share);
    int const listed = folders_->FileByHandleCalls;
    // Setting the folder lists the rows but doesn't read them yet.
    EXPECT_FALSE(model_->RowsRead());

    // No row has been read, so every owner is empty and the sort falls back to names. Once the
    // event loop reads the rows, the owner sort already in effect orders them alpha, beta, gamma
    // without being called again.
    model_->sort(OwnerColumn, Qt::AscendingOrder);
    EXPECT_EQ(folders_->FileByHandleCalls, listed); // nothing read by the sort
    EXPECT_EQ(Column(NameColumn), (QStringList{ "a.txt", "b.txt", "c.txt" })); // all empty: by name
    ASSERT_TRUE(test::PumpUntil([&] { return model_->RowsRead(); }));
    EXPECT_EQ(Column(NameColumn), (QStringList{ "b.txt", "c.txt", "a.txt" }));
    EXPECT_EQ(folders_->FileByHandleCalls - listed, 3);

    // Listed again with other owners: read again, and sorted by them.
    folders_->Lists["{S}"][0].ComputerName = "aardvark";
    // Listing again rereads all rows under the owner sort still in effect, so aardvark puts a.txt
    // first.
    store_.Refresh(share);
    ASSERT_TRUE(test::PumpUntil([&] { return model_->RowsRead(); }));
    EXPECT_EQ(Column(NameColumn), (QStringList{ "a.txt", "b.txt", "c.txt" }));
}

} // namespace
} // namespace qx::explorer
