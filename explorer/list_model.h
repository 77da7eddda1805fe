// The list: the children of the folder the list shows, with the details view's columns. Rows
// are sorted by the column the header names (folders first, ties by name); by name at first,
// which is the store's order. What a row shows beyond its item identifier (the type text, and
// the owner, folder and attribute values the library gives through the row's handle) is read
// once per row and kept with it until the row is listed again: at once for a row that is drawn
// or placed alone, otherwise in slices of the event loop after the folder is listed, so that a
// large folder never holds the window up. Sorts compare the values in memory. The info tip is
// read on first need and kept likewise.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <unordered_map>
#include <vector>

#include <QAbstractTableModel>
#include <QPixmap>
#include <QTimer>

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
    // Every row's values are in memory (none is waiting for a slice).
    bool RowsRead() const;

    // How long one slice of reading may run (it reads one row at least), and what a sort reads of
    // the rows it finds unread: SortRows of them in any case, more while Sort has not passed. The
    // rest sort as empty until they are read, and the rows are sorted again then.
    struct ReadLimits
    {
        std::chrono::milliseconds Slice{ 20 };
        std::chrono::milliseconds Sort{ 25 };
        std::size_t SortRows = 200;
    };
    void SetReadLimits(ReadLimits limits)
    {
        limits_ = limits;
    }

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
    // What a row shows beyond its item identifier, read together: the type text and the
    // library's details as texts.
    struct RowValues
    {
        QString Type;
        QString Owner;
        QString Folder;
        std::vector<QString> Attributes; // of columns 6 to 20
    };
    RowValues const& Values(NodeId node) const;
    RowValues const* ReadValues(NodeId node) const; // null for a node that is gone
    QString const& ValueText(RowValues const& values, int column) const;
    // Reads queued rows until the slice's time is up; queues the next slice while rows remain.
    void ReadQueued();
    // Queues every row for reading (their values were dropped).
    void QueueAll();
    // What a row is sorted by. Text columns point at the row's values, read before the sort.
    struct SortKey
    {
        NodeId Number = RootNode;
        TPIDLQx const* Item = nullptr;
        QString const* Text = nullptr;
    };
    // What a sort may still read (see ReadLimits).
    struct SortBudget
    {
        std::chrono::steady_clock::time_point Until;
        std::size_t Rows = 0;
    };
    // With a budget, a row it cannot pay for sorts as empty (the rows are sorted again when read).
    SortKey KeyOf(NodeId node, SortBudget* budget = nullptr) const;
    bool Less(SortKey const& a, SortKey const& b) const;
    bool Less(NodeId a, NodeId b) const;
    int CompareColumn(SortKey const& a, SortKey const& b) const;
    // Rows in the order of the sort column (a stable sort).
    void SortRows(std::vector<NodeId>& rows) const;
    QString CellTextOf(NodeId node, TPIDLQx const& item, int column) const;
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
    mutable std::unordered_map<NodeId, RowValues> values_;
    mutable std::map<NodeId, std::string> info_tips_;
    // Rows queued for the slices (some may have been read since, or be gone).
    mutable std::deque<NodeId> unread_;
    ReadLimits limits_;
    mutable QTimer reader_;
    // The sort placed unread rows as empty: sort again once every row is read.
    mutable bool sort_incomplete_ = false;
    ThumbnailLoader* thumbnails_ = nullptr;
    mutable std::map<qint64, QPixmap> framed_icons_; // type icons in the thumbnails' square
    bool show_thumbnails_ = false;
};

} // namespace qx::explorer
