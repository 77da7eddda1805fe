// The windows the explorer opens from its File menu and tool bar: the publish-and-join wizard
// ("New Vaskfolder") and the preferences ("Options"), behind an interface that tests answer
// themselves.
#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

#include "explorer/library_calls.h"

namespace qx::explorer
{

class ExplorerDialogs
{
public:
    virtual ~ExplorerDialogs() = default;
    // Modal; true when the wizard ended with OK. Both may throw ELibraryError.
    virtual bool RunNewVaskfolder(QWidget* parent) = 0;
    // Modal; true when the preferences changed a folder's name, gateway or home path.
    virtual bool RunOptions(QWidget* parent) = 0;
};

// The wizard and the preferences window, each with a QxFolders object of its own; one that cannot
// be made throws ELibraryError before either window opens. The preferences start at the folder
// selected in the opener's tree when the opener is a main window. One wizard is open at a time,
// whichever window asks for it.
class QtExplorerDialogs : public ExplorerDialogs
{
public:
    explicit QtExplorerDialogs(std::function<ComPtr<IQxFolders>()> create_folders);

    bool RunNewVaskfolder(QWidget* parent) override;
    bool RunOptions(QWidget* parent) override;

private:
    ComPtr<IQxFolders> MakeFolders() const;

    std::function<ComPtr<IQxFolders>()> create_folders_;
    QPointer<QWidget> wizard_; // the wizard open
};

} // namespace qx::explorer
