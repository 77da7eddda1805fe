/*
 * Each library Id is turned into a QString and emitted by one function-local static notifier, so
 * every window connected to its signals hears every change.
 */
#include "explorer/change_notifier.h"

namespace qx::explorer
{

ChangeNotifier& ChangeNotifier::Process()
{
    static ChangeNotifier notifier;
    return notifier;
}

void ChangeNotifier::NotifyFolderChanged(std::string const& id)
{
    emit FolderChanged(QString::fromStdString(id));
}

void ChangeNotifier::NotifyItemDeleted(std::string const& id)
{
    emit ItemDeleted(QString::fromStdString(id));
}

void ChangeNotifier::NotifyItemChanged(std::string const& id)
{
    emit ItemChanged(QString::fromStdString(id));
}

} // namespace qx::explorer
