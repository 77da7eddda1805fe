// The About box of both programs: product name, version, a notice and a link to the product's web
// page. Opened from a menu (ShowModal) it has a title bar, a Close button and the list of the
// program folder's files with their versions; shown plainly it is QxExplorer's splash window,
// without any of these.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <QDialog>
#include <QString>

#include "platform/datetime.h"

class QLabel;
class QPushButton;
class QTableWidget;

namespace qx
{

inline constexpr std::string_view AboutCaption = "About VaskFolders";
inline constexpr std::string_view ProductName = "VaskFolders";
inline constexpr std::string_view ProductWebAddress = "https://www.vaskfolders.com/";
// The product version the box names ("Version %s"); the files' own versions are in the list.
inline constexpr std::string_view AboutVersion = "1.0";

class TqxAboutForm : public QDialog
{
    Q_OBJECT

public:
    // Opens a web address in the user's browser; false when that could not be started.
    using UrlOpener = std::function<bool(QString const& url)>;

    // Creates the form hidden, as a splash window, with its file list filled from the program's
    // folder.
    explicit TqxAboutForm(QWidget* parent = nullptr);

    // Gives the form its modal look (PrepareModal) and runs it; returns the dialog's result.
    int ShowModal();

    // The modal look without running the dialog: title bar, Close button and file list shown.
    void PrepareModal();

    // Adds the files of Directory that match Masks (see EnumFiles) to the file list.
    void FillFiles(std::filesystem::path const& directory, std::string_view masks);

    // Replaces the default opener (xdg-open), for tests.
    void SetUrlOpener(UrlOpener opener);

    // The link's handler: opens the web address, with the busy cursor while it starts.
    void lblURLClick();

private:
    void AddFileRow(std::string const& name, platform::TDateTime modified, std::string const& version);

    QLabel* lblVersion_ = nullptr;
    QLabel* lblURL_ = nullptr;
    QTableWidget* grdFiles_ = nullptr;
    QPushButton* bClose_ = nullptr;
    UrlOpener url_opener_;
};

} // namespace qx
