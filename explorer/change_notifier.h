// Changes in the shared-folder namespace told to every explorer window of the process: a folder to
// list again, a row to drop, a row to read again. Items are named by their library Id (the empty
// Id is the junction root). Main thread only.
#pragma once

#include <string>

#include <QObject>
#include <QString>

namespace qx::explorer
{

class ChangeNotifier : public QObject
{
    Q_OBJECT

public:
    // The process's notifier.
    static ChangeNotifier& Process();

    void NotifyFolderChanged(std::string const& id);
    void NotifyItemDeleted(std::string const& id);
    void NotifyItemChanged(std::string const& id);

signals:
    void FolderChanged(QString const& id);
    void ItemDeleted(QString const& id);
    void ItemChanged(QString const& id);
};

} // namespace qx::explorer
