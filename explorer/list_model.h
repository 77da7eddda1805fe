// The list: the children of the folder the list shows, folders first and then by name, in the
// store's order. Columns come from the item identifiers alone: for now the Name column.
#pragma once

#include <QAbstractTableModel>

#include "explorer/node_store.h"

namespace qx::explorer
{

class ListModel
    : public QAbstractTableModel
    , private NodeObserver
{
    Q_OBJECT

public:
    explicit ListModel(NodeStore& store, QObject* parent = nullptr);
    ~ListModel() override;

    // Shows the children of Folder as the store holds them (the window lists it first).
    void SetFolder(NodeId folder);
    NodeId Folder() const
    {
        return folder_;
    }
    NodeId NodeOf(QModelIndex const& index) const;
    QModelIndex IndexOf(NodeId node) const;

    int rowCount(QModelIndex const& parent = {}) const override;
    int columnCount(QModelIndex const& parent = {}) const override;
    QVariant data(QModelIndex const& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;

signals:
    // The folder the list showed was removed; it shows Parent now.
    void FolderGone(qx::explorer::NodeId parent);

private:
    void BeginInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void EndInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void BeginRemove(NodeId parent, int list_row, int tree_row) override;
    void EndRemove(NodeId parent, int list_row, int tree_row) override;
    void Changed(NodeId parent, int list_row, int tree_row) override;

    Node const* Current() const;

    NodeStore& store_;
    NodeId folder_ = RootNode;
    bool removing_ = false;
};

} // namespace qx::explorer
