// The list: the children of the folder the list shows, with the details view's columns. Rows
// are sorted by the column the header names (folders first, ties by name); by name at first,
// which is the store's order. Owner, folder and attribute cells and the info tip go to the
// library through the row's handle once, and are kept until the folder is listed again.
#pragma once

#include <map>
#include <vector>

#include <QAbstractTableModel>
#include <QPixmap>

#include "explorer/node_store.h"
#include "explorer/shell_details.h"

namespace qx::explorer
{

class ThumbnailLoader;

class ListModel
    : public QAbstractTableModel
    , private NodeObserver
{
    Q_OBJECT

public:
    ListModel(NodeStore& store, ComPtr<IQxFolders> folders, QObject* parent = nullptr);
    ~ListModel() override;

    // Shows the children of Folder as the store holds them (the window lists it first).
    void SetFolder(NodeId folder);
    NodeId Folder() const
    {
        return folder_;
    }
    NodeId NodeOf(QModelIndex const& index) const;
    QModelIndex IndexOf(NodeId node) const;
    // Rows draw their thumbnails (made by Loader) instead of type icons while On.
    void SetThumbnails(ThumbnailLoader* loader, bool on);

    // The info tip of a row's file object (empty without one).
    std::string InfoTip(NodeId node) const;

    int rowCount(QModelIndex const& parent = {}) const override;
    int columnCount(QModelIndex const& parent = {}) const override;
    QVariant data(QModelIndex const& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;
    void sort(int column, Qt::SortOrder order) override;

signals:
    // The folder the list showed was removed; it shows Parent now.
    void FolderGone(qx::explorer::NodeId parent);

private:
    void BeginInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void EndInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) override;
    void BeginRemove(NodeId parent, int list_row, int tree_row) override;
    void EndRemove(NodeId parent, int list_row, int tree_row) override;
    void Changed(NodeId parent, int list_row, int tree_row) override;
    void Relisted(NodeId parent) override;

    Node const* Current() const;
    // Shows Folder's children, without Leaving (a row on its way out).
    void Reset(NodeId folder, NodeId leaving);
    void ReadColumns();
    void Resort();
    int RowOf(NodeId node) const;
    // What a row is sorted by. The text of a text column is made once per row for a sort: made
    // per comparison, a sort of 10,000 rows builds it some 300,000 times.
    struct SortKey
    {
        NodeId Number = RootNode;
        TPIDLQx const* Item = nullptr;
        QString Text;
    };
    SortKey KeyOf(NodeId node) const;
    bool Less(SortKey const& a, SortKey const& b) const;
    bool Less(NodeId a, NodeId b) const;
    int CompareColumn(SortKey const& a, SortKey const& b) const;
    // Rows in the order of the sort column (a stable sort).
    void SortRows(std::vector<NodeId>& rows) const;
    RowDetails const& Details(NodeId node) const;
    QString CellTextOf(NodeId node, TPIDLQx const& item, int column) const;
    template<typename Value, typename Read>
    Value const& Cached(std::map<NodeId, Value>& cache, NodeId node, Read read) const;
    QVariant Decoration(Node const& node) const;
    void ThumbnailReady(QString const& id);

    NodeStore& store_;
    ComPtr<IQxFolders> folders_;
    CellContext context_;
    NodeId folder_ = RootNode;
    std::vector<NodeId> rows_; // the folder's children in the order shown
    std::vector<std::string> attribute_names_;
    int sort_column_ = NameColumn;
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
    mutable std::map<NodeId, RowDetails> details_;
    mutable std::map<NodeId, std::string> info_tips_;
    ThumbnailLoader* thumbnails_ = nullptr;
    mutable std::map<qint64, QPixmap> framed_icons_; // type icons in the thumbnails' square
    bool show_thumbnails_ = false;
};

} // namespace qx::explorer
