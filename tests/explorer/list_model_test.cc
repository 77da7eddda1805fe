#include "explorer/list_model.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "tests/explorer/fake_qxlib.h"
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
    ListModelTest()
    {
        QLocale::setDefault(QLocale::c());
        auto share = test::DirEntry("share", "{S}");
        share.Folder = folder_;
        folders_->Add("", share);
    }
    ~ListModelTest() override
    {
        QLocale::setDefault(QLocale::system());
    }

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
        store_.EnsureListed(RootNode);
        NodeId const share = *store_.FindById("{S}");
        store_.EnsureListed(share);
        model_ = std::make_unique<ListModel>(store_, folders_);
        model_->SetFolder(share);
        return *model_;
    }

    QString Cell(int row, int column)
    {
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
    QStringList Titles()
    {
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
    NodeStore store_{ folders_, "/junction/", true };
    std::unique_ptr<ListModel> model_;
};

TEST_F(ListModelTest, ColumnsAreTheFixedOnesAndOnePerAttribute)
{
    folder_->Attributes = "Status;list;open,done|Reviewer;text";
    AddFile(test::FileEntry("a.txt", "{A}"));
    Show();
    EXPECT_EQ(Titles(), (QStringList{ "Name", "Size", "Type", "Modified", "Owner", "Folder", "Status", "Reviewer" }));

    std::string many;
    for (int i = 0; i < 17; ++i)
    {
        many += "A" + std::to_string(i) + ";text|";
    }
    folder_->Attributes = many;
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
    auto& empty = AddFile(test::FileEntry("empty.txt", "{E}", 0));
    empty.LastWriteTime = 45000; // midnight
    empty.RemoteHomePath = "C:\\Share\\";
    empty.RelativePath = "\\docs\\";
    AddFile(test::DirEntry("sub", "{D}"));
    AddFile(test::FileEntry("gone.txt", "{G}", 1));
    Show();
    folders_->Lists["{S}"][3].Handle = 999; // the library let go of the listed handle
    model_->SetFolder(model_->Folder());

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
    EXPECT_EQ(Cell(3, ItemIdColumn), "");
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
    EXPECT_EQ(model_->data(model_->index(0, 0), Qt::ToolTipRole).toString(), "2 source(s):\n\nALPHA\\ann");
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
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "alpha.bin", "big.bin", "same.bin" }));

    model_->sort(SizeColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "alpha.bin", "same.bin", "big.bin" }));
    model_->sort(SizeColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "big.bin", "alpha.bin", "same.bin" }));

    // A row added later takes its sorted place.
    folders_->Add("{S}", test::FileEntry("middle.bin", "{M}", 100));
    store_.Refresh(model_->Folder());
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "big.bin", "middle.bin", "alpha.bin", "same.bin" }));
}

TEST_F(ListModelTest, ALibraryColumnSortsByItsTextIgnoringCaseFoldersFirstTiesByName)
{
    folder_->Attributes = "Status;text";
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
    model_->sort(FirstAttributeColumn, Qt::AscendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "c.txt", "a.txt", "b.txt" }));
    model_->sort(FirstAttributeColumn, Qt::DescendingOrder);
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "a.txt", "b.txt", "c.txt" }));

    // A row added later takes its place by the same text.
    model_->sort(OwnerColumn, Qt::AscendingOrder);
    FakeEntry added = test::FileEntry("d.txt", "{D}");
    added.Folder = folder_;
    added.ComputerName = "Alpha";
    added.UserId = "aaron";
    folders_->Add("{S}", std::move(added));
    store_.Refresh(model_->Folder());
    EXPECT_EQ(Column(NameColumn), (QStringList{ "zeta", "d.txt", "a.txt", "b.txt", "c.txt" }));
    EXPECT_EQ(Cell(1, OwnerColumn), "Alpha\\aaron");
}

} // namespace
} // namespace qx::explorer
