/*
 * Builds the About dialog and keeps it hidden at first. The constructor creates the labels, the
 * link, a hidden file grid holding one empty row, and a hidden Close button, then fills the grid
 * through EnumFiles from the folder of the running program. PrepareModal turns the frameless
 * splash look into a framed dialog with the grid and button shown, and ShowModal runs it. A link
 * click goes through url_opener_, which starts a detached browser by default and can be swapped
 * for tests.
 */
#include "widgets/about_form.h"

#include <utility>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include "platform/module.h"
#include "widgets/file_info.h"

namespace qx
{

namespace
{

constexpr char const* NoticeText =
    "Share folders with the people you work with, on your own computers and "
    "through your own gateway.\n"
    "This program is protected by copyright law.";

QString ToQString(std::string_view text)
{
    // A string_view need not end in a null byte, so the length is passed explicitly.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

bool OpenInBrowser(QString const& url)
{
    // An argument vector, no shell; the program is started detached and never waited for.
    return QProcess::startDetached(QStringLiteral("xdg-open"), { url });
}

// The busy cursor for as long as it lives, however the scope is left.
class BusyCursor
{
public:
    BusyCursor()
    {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    }

    ~BusyCursor()
    {
        QGuiApplication::restoreOverrideCursor();
    }

    BusyCursor(BusyCursor const&) = delete;
    BusyCursor& operator=(BusyCursor const&) = delete;
};

} // namespace

// It starts frameless and on top so it can serve as a splash window; PrepareModal takes away the
// frameless flag.
TqxAboutForm::TqxAboutForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , url_opener_(OpenInBrowser)
{
    setWindowTitle(ToQString(AboutCaption));

    auto* name = new QLabel(ToQString(ProductName), this);
    name->setObjectName(QStringLiteral("Label2"));
    QFont name_font = name->font();
    name_font.setPointSizeF(name_font.pointSizeF() * 2);
    name_font.setBold(true);
    name->setFont(name_font);

    lblVersion_ = new QLabel(this);
    lblVersion_->setObjectName(QStringLiteral("lblVersion"));
    lblVersion_->setTextFormat(Qt::PlainText);
    // As plain text, the version string is shown exactly as written.
    lblVersion_->setText(QStringLiteral("Version %1").arg(ToQString(AboutVersion)));

    auto* notice = new QLabel(QString::fromUtf8(NoticeText), this);
    notice->setObjectName(QStringLiteral("Label3"));
    notice->setTextFormat(Qt::PlainText);
    notice->setWordWrap(true);

    // The address is our own constant, so the link markup holds nothing from outside.
    lblURL_ = new QLabel(this);
    lblURL_->setObjectName(QStringLiteral("lblURL"));
    lblURL_->setTextFormat(Qt::RichText);
    lblURL_->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(ToQString(ProductWebAddress)));
    lblURL_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // Links are not handed to the system, so activation reaches only the linkActivated connection
    // below and, through it, url_opener_.
    lblURL_->setOpenExternalLinks(false);
    lblURL_->setCursor(Qt::PointingHandCursor);
    // The activated link text is ignored, and the click always opens the constant address.
    connect(lblURL_, &QLabel::linkActivated, this, [this] { lblURLClick(); });

    // The grid starts with one empty row, which AddFileRow fills before it adds any others.
    grdFiles_ = new QTableWidget(1, 3, this);
    grdFiles_->setObjectName(QStringLiteral("grdFiles"));
    grdFiles_->setHorizontalHeaderLabels(
        { QStringLiteral(" Name"), QStringLiteral(" Modified"), QStringLiteral(" Version") });
    grdFiles_->verticalHeader()->hide();
    grdFiles_->horizontalHeader()->setStretchLastSection(true);
    grdFiles_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdFiles_->setSelectionMode(QAbstractItemView::NoSelection);
    grdFiles_->hide();

    bClose_ = new QPushButton(QStringLiteral("Close"), this);
    bClose_->setObjectName(QStringLiteral("bClose"));
    bClose_->setDefault(true);
    // Close rejects, so exec returns QDialog::Rejected.
    connect(bClose_, &QPushButton::clicked, this, &QDialog::reject);
    bClose_->hide();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bClose_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name);
    layout->addWidget(lblVersion_);
    layout->addSpacing(8);
    layout->addWidget(notice);
    layout->addWidget(lblURL_);
    // A stretch factor of 1 gives the grid all the extra height.
    layout->addWidget(grdFiles_, 1);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    auto const program = platform::ProgramFilePath();
    // With no known program path the grid keeps its single empty row.
    if (!program.empty())
    {
        FillFiles(program.parent_path(), ProjectFileMasks);
    }
}

int TqxAboutForm::ShowModal()
{
    PrepareModal();
    return exec();
}

void TqxAboutForm::PrepareModal()
{
    // Changing window flags hides a shown window in Qt, so this runs before exec shows the dialog
    // again.
    setWindowFlag(Qt::FramelessWindowHint, false);
    bClose_->show();
    grdFiles_->show();
    // The sizes are taken after showing, from whatever rows are filled by then.
    grdFiles_->resizeColumnsToContents();
}

void TqxAboutForm::FillFiles(std::filesystem::path const& directory, std::string_view masks)
{
    // The rows are added synchronously during this call, and EnumFiles' result is ignored.
    EnumFiles(
        directory,
        masks,
        [this](std::string const& name, platform::TDateTime modified, std::string const& version)
        { AddFileRow(name, modified, version); });
}

void TqxAboutForm::SetUrlOpener(UrlOpener opener)
{
    url_opener_ = std::move(opener);
}

void TqxAboutForm::lblURLClick()
{
    // The cursor is restored when busy leaves scope, on any path out of this method.
    BusyCursor const busy;
    // After SetUrlOpener with an empty function, a click only flashes the busy cursor.
    if (url_opener_)
    {
        // A failure shows nothing more: the desktop reports its own.
        url_opener_(ToQString(ProductWebAddress));
    }
}

void TqxAboutForm::AddFileRow(std::string const& name, platform::TDateTime modified, std::string const& version)
{
    // The grid starts with one empty data row, which the first file fills.
    int row = grdFiles_->rowCount() - 1;
    auto const* first = grdFiles_->item(0, 0);
    // For example, the first call sees rowCount 1 and item(0,0) null, so it writes row 0. A second
    // call finds the text of that first name, so it appends row 1.
    bool const only_row_empty = grdFiles_->rowCount() == 1 && (first == nullptr || first->text().isEmpty());
    if (!only_row_empty)
    {
        row = grdFiles_->rowCount();
        grdFiles_->insertRow(row);
    }
    // File names are shown as they are: table items never interpret markup.
    grdFiles_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(name)));
    // Shown as "yyyy-mm-dd HH:nn".
    grdFiles_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(FormatFileDateTime(modified))));
    grdFiles_->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(version)));
}

} // namespace qx
