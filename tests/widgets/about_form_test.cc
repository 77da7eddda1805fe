/*
 * Tests the About form TqxAboutForm: its fixed texts and file-grid headers, how it looks when
 * shown plainly as a splash, and how it looks after PrepareModal. It also checks how FillFiles
 * adds rows to the grid from a folder and its masks, and that the link handler passes
 * ProductWebAddress to the opener given through SetUrlOpener while a wait cursor is in force. Each
 * test gets a new sandbox and form from the fixture.
 */
#include "widgets/about_form.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "tests/support/elf_image.h"
#include "tests/support/sandbox.h"
#include "widgets/file_info.h"

namespace qx
{
namespace
{

// Finds a control by its object name and throws when it is absent, so a renamed control fails the
// test with its name instead of a null dereference.
template<typename T>
T* Child(QWidget& form, char const* name)
{
    auto* child = form.findChild<T*>(QString::fromLatin1(name));
    if (child == nullptr)
    {
        throw std::runtime_error(std::string("no control ") + name);
    }
    return child;
}

class AboutForm : public ::testing::Test
{
protected:
    // Declared before form_, so the sandbox is built before the form and destroyed after it.
    test::Sandbox sandbox_;
    TqxAboutForm form_;
};

TEST_F(AboutForm, ShowsNameVersionAndLink)
{
    EXPECT_EQ(form_.windowTitle(), "About VaskFolders");
    EXPECT_EQ(Child<QLabel>(form_, "Label2")->text(), "VaskFolders");
    EXPECT_EQ(Child<QLabel>(form_, "lblVersion")->text().toStdString(), "Version 1.0");
    EXPECT_TRUE(Child<QLabel>(form_, "lblURL")->text().contains(QString::fromUtf8(ProductWebAddress.data())));
    EXPECT_FALSE(Child<QLabel>(form_, "Label3")->text().isEmpty());

    auto* grid = Child<QTableWidget>(form_, "grdFiles");
    ASSERT_EQ(grid->columnCount(), 3);
    QStringList headers;
    for (int column = 0; column < 3; ++column)
    {
        headers << grid->horizontalHeaderItem(column)->text();
    }
    // Each header text starts with a blank.
    EXPECT_EQ(headers, (QStringList{ " Name", " Modified", " Version" }));
}

TEST_F(AboutForm, SplashHasNeitherCloseButtonNorTitleBar)
{
    // Showing the form without PrepareModal gives the splash, with neither the close button nor
    // the grid.
    form_.show();
    EXPECT_FALSE(Child<QPushButton>(form_, "bClose")->isVisible());
    EXPECT_FALSE(Child<QTableWidget>(form_, "grdFiles")->isVisible());
    EXPECT_TRUE(form_.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(form_.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    form_.hide();
}

TEST_F(AboutForm, ModalUseHasCloseButtonTitleBarAndFiles)
{
    form_.PrepareModal();
    auto* close = Child<QPushButton>(form_, "bClose");
    // isVisibleTo checks the setup before the form is shown at all.
    EXPECT_TRUE(close->isVisibleTo(&form_));
    EXPECT_EQ(close->text(), "Close");
    EXPECT_TRUE(Child<QTableWidget>(form_, "grdFiles")->isVisibleTo(&form_));
    EXPECT_FALSE(form_.windowFlags().testFlag(Qt::FramelessWindowHint));

    form_.show();
    EXPECT_TRUE(close->isVisible());
    close->click();
    EXPECT_FALSE(form_.isVisible());
    // The Close button closes the form with a Rejected result.
    EXPECT_EQ(form_.result(), QDialog::Rejected);
}

TEST_F(AboutForm, FirstFileFillsTheEmptyRowAndLaterOnesAddRows)
{
    auto* grid = Child<QTableWidget>(form_, "grdFiles");
    auto const folder = sandbox_.Root() / "program";
    std::filesystem::create_directories(folder);
    // A single row of empty cells, the state in which the first file fills row 0 instead of adding
    // a row.
    grid->setRowCount(1);
    grid->clearContents();

    // An empty folder adds nothing and leaves the row empty.
    form_.FillFiles(folder, ProjectFileMasks);
    EXPECT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(grid->item(0, 0), nullptr);

    test::ElfImageOptions options;
    options.Notes = { test::VersionNote({ 2, 1, 3, 7 }) };
    test::WriteBytes(folder / "qxserver", test::MakeElfImage(options));
    form_.FillFiles(folder, ProjectFileMasks);
    ASSERT_EQ(grid->rowCount(), 1);
    EXPECT_EQ(grid->item(0, 0)->text(), "qxserver");
    // The time is written as yyyy-mm-dd HH:nn, which is 16 characters.
    EXPECT_EQ(grid->item(0, 1)->text().size(), 16); // yyyy-mm-dd HH:nn
    EXPECT_EQ(grid->item(0, 2)->text(), "2.1.3 Build 7");

    test::WriteBytes(folder / "notes.txt", { 'x' });
    // A later call with another mask appends rows instead of clearing the grid, and a file with no
    // version note shows Unknown.
    form_.FillFiles(folder, "*.txt");
    ASSERT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->item(1, 0)->text(), "notes.txt");
    EXPECT_EQ(grid->item(1, 2)->text(), "Unknown");
}

TEST_F(AboutForm, LinkOpensTheWebAddressWithTheBusyCursorMeanwhile)
{
    // The checks run once with an opener that succeeds and once with one that fails.
    for (bool const opened : { true, false })
    {
        std::vector<QString> urls;
        bool busy = false;
        form_.SetUrlOpener(
            [&](QString const& url)
            {
                urls.push_back(url);
                busy = QGuiApplication::overrideCursor() != nullptr &&
                    QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
                return opened;
            });
        form_.lblURLClick();
        ASSERT_EQ(urls.size(), 1u);
        EXPECT_EQ(urls[0].toStdString(), ProductWebAddress);
        EXPECT_TRUE(busy);
        // The override cursor is removed again whether or not the opener succeeded.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << opened;
    }

    // The label's link runs the same handler.
    std::vector<QString> urls;
    form_.SetUrlOpener(
        [&](QString const& url)
        {
            urls.push_back(url);
            return true;
        });
    // Emitting the label's signal by hand stands for a click on the link.
    emit Child<QLabel>(form_, "lblURL")->linkActivated(QString::fromUtf8(ProductWebAddress.data()));
    EXPECT_EQ(urls.size(), 1u);
}

} // namespace
} // namespace qx
