// The folder tree: the junction root and the folder nodes of the node store. Every folder shows
// as expandable until it has been listed. Listing is the window's business, never the model's
// (no fetchMore): it runs the logon rule first, outside the view's callbacks, and shows a failing
// library call in its error box. A folder node's tool tip is its information text, read from the
// library when asked (the root, which has none, shows its name).
#pragma once

#include <QAbstractItemModel>

#include "explorer/node_store.h"

namespace qx::explorer
{

class TreeModel
    : public QAbstractItemModel
    , private NodeObserver
{
    Q_OBJECT

public:
    TreeModel(NodeStore& store, QString root_name, ComPtr<IQxFolders> folders, QObject* parent = nullptr);
    ~TreeModel() override;

    NodeId NodeOf(QModelIndex const& index) const;
    QModelIndex IndexOf(NodeId node) const;

    QModelIndex index(int row, int column, QModelIndex const& parent = {}) const override;
    QModelIndex parent(QModelIndex const& child) const override;
    int rowCount(QModelIndex const& parent = {}) const override;
    int columnCount(QModelIndex const& parent = {}) const override;
    bool hasChildren(QModelIndex const& parent = {}) const override;
    QVariant data(QModelIndex const& index, int role) const override;

private:
    void BeginInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void EndInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void BeginRemove(NodeId parent, int list_row, int tree_row) override;
    void EndRemove(NodeId parent, int list_row, int tree_row) override;
    void Changed(NodeId parent, int list_row, int tree_row) override;

    QVariant ToolTip(Node const& node) const;

    NodeStore& store_;
    QString root_name_;
    ComPtr<IQxFolders> folders_;
};

} // namespace qx::explorer
