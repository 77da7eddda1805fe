#include "explorer/list_model.h"

#include <algorithm>
#include <utility>

#include "explorer/file_types.h"

namespace qx::explorer
{

ListModel::ListModel(NodeStore& store, QObject* parent)
    : QAbstractTableModel(parent)
    , store_(store)
{
    store_.AddObserver(this);
}

ListModel::~ListModel()
{
    store_.RemoveObserver(this);
}

void ListModel::SetFolder(NodeId folder)
{
    beginResetModel();
    folder_ = folder;
    endResetModel();
}

Node const* ListModel::Current() const
{
    return store_.Find(folder_);
}

NodeId ListModel::NodeOf(QModelIndex const& index) const
{
    Node const* node = Current();
    if (!index.isValid() || node == nullptr || static_cast<std::size_t>(index.row()) >= node->Children.size())
    {
        return RootNode;
    }
    return node->Children[static_cast<std::size_t>(index.row())];
}

QModelIndex ListModel::IndexOf(NodeId number) const
{
    Node const* node = Current();
    if (node == nullptr)
    {
        return {};
    }
    auto const found = std::ranges::find(node->Children, number);
    return found == node->Children.end() ? QModelIndex{} : index(static_cast<int>(found - node->Children.begin()), 0);
}

int ListModel::rowCount(QModelIndex const& parent) const
{
    Node const* node = Current();
    return parent.isValid() || node == nullptr ? 0 : static_cast<int>(node->Children.size());
}

int ListModel::columnCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant ListModel::data(QModelIndex const& index, int role) const
{
    NodeId const number = NodeOf(index);
    Node const* node = store_.Find(number);
    if (number == RootNode || node == nullptr || index.column() != 0)
    {
        return {};
    }
    switch (role)
    {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        // Peer names are plain text: the views never interpret them as markup.
        return QString::fromStdString(node->Item.Name);
    case Qt::DecorationRole:
        return ProcessFileTypes().Icon(node->Item.Name, node->Item.IsFolder);
    default:
        return {};
    }
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section == 0)
    {
        return QStringLiteral("Name");
    }
    return {};
}

Qt::ItemFlags ListModel::flags(QModelIndex const& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

void ListModel::BeginInsert(NodeId parent, RowSpan list_rows, RowSpan)
{
    if (parent == folder_)
    {
        beginInsertRows({}, list_rows.First, list_rows.First + list_rows.Count - 1);
    }
}

void ListModel::EndInsert(NodeId parent, RowSpan, RowSpan)
{
    if (parent == folder_)
    {
        endInsertRows();
    }
}

void ListModel::BeginRemove(NodeId parent, int list_row, int)
{
    // The folder the list shows, or one above it, goes: the list shows that parent instead.
    NodeId const removed = store_.Find(parent)->Children[static_cast<std::size_t>(list_row)];
    auto const lineage = store_.Lineage(folder_);
    if (std::ranges::find(lineage, removed) != lineage.end())
    {
        beginResetModel();
        folder_ = parent;
        endResetModel();
        emit FolderGone(parent);
        return;
    }
    removing_ = parent == folder_;
    if (removing_)
    {
        beginRemoveRows({}, list_row, list_row);
    }
}

void ListModel::EndRemove(NodeId, int, int)
{
    if (std::exchange(removing_, false))
    {
        endRemoveRows();
    }
}

void ListModel::Changed(NodeId parent, int list_row, int)
{
    if (parent == folder_)
    {
        emit dataChanged(index(list_row, 0), index(list_row, columnCount() - 1));
    }
}

} // namespace qx::explorer
