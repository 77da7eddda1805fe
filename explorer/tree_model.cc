/*
 * Presents the node store to Qt as a one-column tree: each index carries a node number as its
 * internal id, the only top-level row is the root node, and a node's children are its Folders list
 * in order. Indexes are not cached; IndexOf rebuilds them from the store by finding the node's
 * position in its parent's Folders. The model observes the store from construction to destruction.
 * It turns the store's insert, remove and change notices into Qt's row signals, using only the
 * tree-row part of each notice and ignoring the list rows.
 */
#include "explorer/tree_model.h"

#include <algorithm>

#include "explorer/file_types.h"
#include "explorer/overlay_icons.h"
#include "explorer/shell_details.h"

namespace qx::explorer
{

// Each index carries its node's number; the root is the single top-level row.
TreeModel::TreeModel(NodeStore& store, QString root_name, ComPtr<IQxFolders> folders, QObject* parent)
    : QAbstractItemModel(parent)
    , store_(store)
    , root_name_(std::move(root_name))
    , folders_(std::move(folders))
{
    // Registered for the model's whole life; the destructor's RemoveObserver is the matching step,
    // so the store stops calling into the model before it is gone.
    store_.AddObserver(this);
}

TreeModel::~TreeModel()
{
    store_.RemoveObserver(this);
}

// An invalid index maps to RootNode, so callers that treat the invisible top differently test
// validity themselves, as rowCount, hasChildren and data do.
NodeId TreeModel::NodeOf(QModelIndex const& index) const
{
    return index.isValid() ? static_cast<NodeId>(index.internalId()) : RootNode;
}

// A node's row is its position in its parent's Folders, found by a linear search; an unknown
// number, or a node its parent does not list, gives an invalid index.
QModelIndex TreeModel::IndexOf(NodeId number) const
{
    Node const* node = store_.Find(number);
    if (node == nullptr)
    {
        return {};
    }
    if (number == RootNode)
    {
        // The root is always row 0 under the invisible top.
        return createIndex(0, 0, quintptr{ RootNode });
    }
    Node const* parent = store_.Find(node->Parent);
    auto const found = std::ranges::find(parent->Folders, number);
    if (found == parent->Folders.end())
    {
        return {};
    }
    // Example: a node that is third in its parent's Folders gets row 2.
    return createIndex(static_cast<int>(found - parent->Folders.begin()), 0, quintptr{ number });
}

QModelIndex TreeModel::index(int row, int column, QModelIndex const& parent) const
{
    // Only column 0 exists, so any other column or a negative row has no index.
    if (column != 0 || row < 0)
    {
        return {};
    }
    if (!parent.isValid())
    {
        // Under the invisible top only row 0, the root, exists.
        return row == 0 ? createIndex(0, 0, quintptr{ RootNode }) : QModelIndex{};
    }
    Node const* node = store_.Find(NodeOf(parent));
    // A row past the end of Folders, or any row under a node the store no longer has, gives an
    // invalid index.
    if (node == nullptr || static_cast<std::size_t>(row) >= node->Folders.size())
    {
        return {};
    }
    return createIndex(row, 0, quintptr{ node->Folders[static_cast<std::size_t>(row)] });
}

QModelIndex TreeModel::parent(QModelIndex const& child) const
{
    NodeId const number = NodeOf(child);
    // The root and the invisible top have no parent.
    if (!child.isValid() || number == RootNode)
    {
        return {};
    }
    Node const* node = store_.Find(number);
    return node == nullptr ? QModelIndex{} : IndexOf(node->Parent);
}

int TreeModel::rowCount(QModelIndex const& parent) const
{
    if (!parent.isValid())
    {
        // The invisible top holds only the root.
        return 1;
    }
    Node const* node = store_.Find(NodeOf(parent));
    // Rows count only the node's Folders, never its other items.
    return node == nullptr ? 0 : static_cast<int>(node->Folders.size());
}

int TreeModel::columnCount(QModelIndex const&) const
{
    return 1;
}

bool TreeModel::hasChildren(QModelIndex const& parent) const
{
    if (!parent.isValid())
    {
        return true;
    }
    Node const* node = store_.Find(NodeOf(parent));
    if (node == nullptr)
    {
        return false;
    }
    // Every folder item says it has children until its listing shows otherwise.
    return node->Listed ? !node->Folders.empty() : node->Item.HasChildren;
}

QVariant TreeModel::data(QModelIndex const& index, int role) const
{
    Node const* node = store_.Find(NodeOf(index));
    if (!index.isValid() || node == nullptr)
    {
        return {};
    }
    switch (role)
    {
    case Qt::DisplayRole:
        return node->Number == RootNode ? root_name_ : QString::fromStdString(node->Item.Name);
    case Qt::ToolTipRole:
        return ToolTip(*node);
    case Qt::DecorationRole:
        return ProcessFileTypes().Icon(node->Item.Name, true);
    case OverlayRole:
        // The root carries no overlay; every other node gives its overlay index as an int.
        return node->Number == RootNode ? QVariant() : QVariant(static_cast<int>(node->Item.OverlayIndex));
    default:
        return {};
    }
}

QVariant TreeModel::ToolTip(Node const& node) const
{
    if (node.Number == RootNode)
    {
        return root_name_;
    }
    // The information text is read from the library each time the tip is asked; without a folders
    // object there is no tip.
    return folders_ ? InfoTipToolTip(ReadInfoTipOrEmpty(*folders_, node.Item.Handle)) : QVariant();
}

// The list-row span is ignored. An empty tree span signals nothing, and EndInsert tests the same
// count, so begin and end stay paired. Example: First 2 and Count 3 announce rows 2 to 4.
void TreeModel::BeginInsert(NodeId parent, RowSpan, RowSpan tree_rows)
{
    if (tree_rows.Count > 0)
    {
        beginInsertRows(IndexOf(parent), tree_rows.First, tree_rows.First + tree_rows.Count - 1);
    }
}

void TreeModel::EndInsert(NodeId, RowSpan, RowSpan tree_rows)
{
    if (tree_rows.Count > 0)
    {
        endInsertRows();
    }
}

// A negative tree row means the removed item has no row in the tree; EndRemove repeats the test so
// the pair stays matched.
void TreeModel::BeginRemove(NodeId parent, int, int tree_row)
{
    if (tree_row >= 0)
    {
        beginRemoveRows(IndexOf(parent), tree_row, tree_row);
    }
}

void TreeModel::EndRemove(NodeId, int, int tree_row)
{
    if (tree_row >= 0)
    {
        endRemoveRows();
    }
}

void TreeModel::Changed(NodeId parent, int, int tree_row)
{
    if (tree_row >= 0)
    {
        // The cell's index is looked up under its parent, and only that one cell is reported as
        // changed.
        QModelIndex const changed = index(tree_row, 0, IndexOf(parent));
        emit dataChanged(changed, changed);
    }
}

} // namespace qx::explorer
