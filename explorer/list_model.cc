/*
 * Presents the children of the shown folder as a Qt table model and keeps it in step with the node
 * store through observer callbacks. The rows live in rows_ in display order. Each row's library
 * values and info tip are cached by node id, and the cache entry is dropped when the row changes
 * or the folder is listed again. Reading is spread over zero-interval single-shot timer slices:
 * QueueAll and the callbacks push ids onto unread_, and ReadQueued drains them within
 * limits_.Slice. A sort that runs out of budget sets sort_incomplete_, so the last slice sorts
 * again; Resort also moves persistent indexes with their rows.
 */
#include "explorer/list_model.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "explorer/file_types.h"
#include "explorer/overlay_icons.h"
#include "explorer/thumbnail_loader.h"

namespace qx::explorer
{
namespace
{

// Three-way result built from operator< alone; for sizes 3 and 7 it gives -1, and for equal values
// it gives 0.
template<typename T>
int Order(T const& a, T const& b)
{
    return a < b ? -1 : b < a ? 1 : 0;
}

int CompareText(QString const& a, QString const& b)
{
    // Ignores case, so "a.txt" sorts before "B.txt".
    return QString::compare(a, b, Qt::CaseInsensitive);
}

// Columns whose text is kept with the row rather than made from its item identifier.
bool IsValueColumn(int column)
{
    // Every column from OwnerColumn through LastAttributeColumn counts, so the attribute columns
    // must lie in that span.
    return column == TypeColumn || (column >= OwnerColumn && column <= LastAttributeColumn);
}

QString const& EmptyText()
{
    // A function-local static gives ValueText and KeyOf a blank string they can return by
    // reference beyond the call.
    static QString const empty;
    return empty;
}

} // namespace

ListModel::ListModel(NodeStore& store, ComPtr<IQxFolders> folders, QObject* parent)
    : QAbstractTableModel(parent)
    , store_(store)
    , folders_(std::move(folders))
{
    // Registered for the model's lifetime; the destructor unregisters.
    store_.AddObserver(this);
    // With interval zero the timer fires once the event loop is idle, and every slice restarts it
    // while rows remain.
    reader_.setSingleShot(true);
    reader_.setInterval(0);
    connect(&reader_, &QTimer::timeout, this, &ListModel::ReadQueued);
}

ListModel::~ListModel()
{
    store_.RemoveObserver(this);
}

void ListModel::SetFolder(NodeId folder)
{
    // RootNode fills the place of a leaving row, so the filter drops only a child whose id equals
    // RootNode.
    Reset(folder, RootNode);
}

void ListModel::Reset(NodeId folder, NodeId leaving)
{
    // Caches and columns are replaced inside one model reset, so no value from the previous folder
    // outlives it.
    beginResetModel();
    folder_ = folder;
    values_.clear();
    info_tips_.clear();
    // Cleared before SortRows, which sets it again if its budget runs out.
    sort_incomplete_ = false;
    // Columns come before the rows' sort, because reading a row's values asks for as many
    // attribute values as attribute_names_ holds.
    ReadColumns();
    rows_.clear();
    if (Node const* node = Current())
    {
        // Copies the store's order and then sorts by the current column; leaving keeps a row on
        // its way out of the new list.
        std::ranges::copy_if(node->Children, std::back_inserter(rows_), [&](NodeId child) { return child != leaving; });
        SortRows(rows_);
    }
    // Queues even the rows the sort just read; ReadValues returns their cached entry, so the
    // repeat costs a lookup.
    QueueAll();
    endResetModel();
}

void ListModel::ReadColumns()
{
    // Every row of a folder belongs to one shared folder: its attributes name the columns.
    attribute_names_.clear();
    Node const* node = Current();
    // The root, or a model without a library connection, has no shared folder and shows only the
    // fixed columns.
    if (node == nullptr || folder_ == RootNode || !folders_)
    {
        return;
    }
    try
    {
        attribute_names_ = ReadAttributeTitles(*folders_, node->Item.Handle);
    }
    catch (ELibraryError const&)
    {
        attribute_names_.clear(); // a stale handle: the fixed columns only
    }
}

Node const* ListModel::Current() const
{
    return store_.Find(folder_);
}

NodeId ListModel::NodeOf(QModelIndex const& index) const
{
    // An invalid or out-of-range index maps to RootNode, which callers take as no row.
    if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.size())
    {
        return RootNode;
    }
    return rows_[static_cast<std::size_t>(index.row())];
}

int ListModel::RowOf(NodeId node) const
{
    // Linear search; -1 when the node is not listed.
    auto const found = std::ranges::find(rows_, node);
    return found == rows_.end() ? -1 : static_cast<int>(found - rows_.begin());
}

QModelIndex ListModel::IndexOf(NodeId number) const
{
    int const row = RowOf(number);
    return row < 0 ? QModelIndex{} : index(row, 0);
}

ListModel::RowValues const* ListModel::ReadValues(NodeId number) const
{
    // On a cache hit this returns a pointer into values_, which stays valid until that entry is
    // erased or the map is cleared.
    if (auto const found = values_.find(number); found != values_.end())
    {
        return &found->second;
    }
    Node const* node = store_.Find(number);
    if (node == nullptr)
    {
        return nullptr;
    }
    // The type text is made with empty details, as the other non-value columns are, but it is
    // cached with the library values.
    static RowDetails const none;
    RowValues values;
    values.Type = CellText(TypeColumn, node->Item, none, context_);
    std::int32_t const handle = node->Item.Handle;
    if (folders_)
    {
        try
        {
            // One library call per row fetches the owner, the folder and one value for each
            // attribute column.
            RowDetails details = ReadRowDetails(*folders_, handle, attribute_names_.size());
            values.Owner = QString::fromStdString(details.Owner);
            values.Folder = QString::fromStdString(details.Folder);
            values.Attributes.reserve(details.Attributes.size());
            for (std::string const& value : details.Attributes)
            {
                values.Attributes.push_back(QString::fromStdString(value));
            }
        }
        catch (ELibraryError const&)
        {
            // A stale handle: the row shows no library values.
        }
    }
    // Stored even when the call failed, so a stale handle is not asked again until the row's entry
    // is dropped.
    return &values_.insert_or_assign(number, std::move(values)).first->second;
}

ListModel::RowValues const& ListModel::Values(NodeId node) const
{
    // A node gone from the store yields shared empty values rather than null, so callers can keep
    // returning references.
    static RowValues const none;
    RowValues const* values = ReadValues(node);
    return values == nullptr ? none : *values;
}

QString const& ListModel::ValueText(RowValues const& values, int column) const
{
    switch (column)
    {
    case TypeColumn:
        return values.Type;
    case OwnerColumn:
        return values.Owner;
    case FolderColumn:
        return values.Folder;
    default:
        {
            // For column FirstAttributeColumn + 2 the index is 2. A column outside the attribute
            // span, or a row with fewer values, shows blank text; the range test runs before the
            // index is used.
            auto const index = static_cast<std::size_t>(column - FirstAttributeColumn);
            if (column >= FirstAttributeColumn && column <= LastAttributeColumn && index < values.Attributes.size())
            {
                return values.Attributes[index];
            }
            return EmptyText();
        }
    }
}

QString ListModel::CellTextOf(NodeId node, TPIDLQx const& item, int column) const
{
    // Value columns read from the cache, reading the row now if needed; the other columns are made
    // from the item on every call.
    if (IsValueColumn(column))
    {
        return ValueText(Values(node), column);
    }
    static RowDetails const none;
    return CellText(column, item, none, context_);
}

void ListModel::QueueAll()
{
    // Replaces the queue, so ids left from an earlier listing are dropped.
    unread_.assign(rows_.begin(), rows_.end());
    if (!unread_.empty())
    {
        reader_.start();
    }
}

bool ListModel::RowsRead() const
{
    return unread_.empty();
}

void ListModel::ReadQueued()
{
    // A slice reads at least one row before it checks the clock, so the reading moves forward even
    // if Slice is zero.
    auto const until = std::chrono::steady_clock::now() + limits_.Slice;
    while (!unread_.empty())
    {
        NodeId const number = unread_.front();
        unread_.pop_front();
        ReadValues(number); // a row that is gone meanwhile reads nothing
        if (!unread_.empty() && std::chrono::steady_clock::now() >= until)
        {
            reader_.start();
            return;
        }
    }
    // Once the last row is read, a sort that placed unread rows as empty runs again with every
    // value cached.
    if (sort_incomplete_)
    {
        sort_incomplete_ = false;
        Resort();
    }
}

std::string ListModel::InfoTip(NodeId number) const
{
    // Made once per node and cached, including an empty tip for a gone node or a model without a
    // library, until the row changes or the folder is relisted.
    auto found = info_tips_.find(number);
    if (found == info_tips_.end())
    {
        std::string tip;
        Node const* node = store_.Find(number);
        if (node != nullptr && folders_)
        {
            tip = ReadInfoTipOrEmpty(*folders_, node->Item.Handle);
        }
        found = info_tips_.insert_or_assign(number, std::move(tip)).first;
    }
    return found->second;
}

int ListModel::rowCount(QModelIndex const& parent) const
{
    // A flat table: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListModel::columnCount(QModelIndex const& parent) const
{
    // The column count follows the shared folder's attribute names.
    return parent.isValid() ? 0 : ColumnCount(attribute_names_);
}

QVariant ListModel::data(QModelIndex const& index, int role) const
{
    NodeId const number = NodeOf(index);
    Node const* node = store_.Find(number);
    // Out-of-range rows and nodes that have left the store show nothing.
    if (number == RootNode || node == nullptr)
    {
        return {};
    }
    int const column = index.column();
    switch (role)
    {
    case Qt::DisplayRole:
        return CellTextOf(number, node->Item, column);
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(ColumnAlignment(column));
    case Qt::ToolTipRole:
        return InfoTipToolTip(InfoTip(number));
    case Qt::DecorationRole:
        // Only the name column carries the icon and the overlay index.
        return column == NameColumn ? Decoration(*node) : QVariant();
    case OverlayRole:
        return column == NameColumn ? QVariant(static_cast<int>(node->Item.OverlayIndex)) : QVariant();
    default:
        return {};
    }
}

void ListModel::SetThumbnails(ThumbnailLoader* loader, bool on)
{
    if (loader != thumbnails_)
    {
        if (thumbnails_ != nullptr)
        {
            // Removes every connection from the old loader to this model; the framed icons were
            // sized for that loader, so they are dropped.
            disconnect(thumbnails_, nullptr, this, nullptr);
        }
        thumbnails_ = loader;
        framed_icons_.clear();
        if (thumbnails_ != nullptr)
        {
            connect(thumbnails_, &ThumbnailLoader::Ready, this, &ListModel::ThumbnailReady);
        }
    }
    if (on != show_thumbnails_)
    {
        show_thumbnails_ = on;
        if (!on && thumbnails_ != nullptr)
        {
            // Asks the loader to drop its pending requests once thumbnails are off.
            thumbnails_->ClearPending();
        }
        if (!rows_.empty())
        {
            // Only the name column's decoration changes, so column 0 of every row is signalled.
            emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, 0), { Qt::DecorationRole });
        }
    }
}

QVariant ListModel::Decoration(Node const& node) const
{
    // Type icon by name and folder flag, returned as it is unless thumbnails are shown.
    QIcon const icon = ProcessFileTypes().Icon(node.Item.Name, node.Item.IsFolder);
    if (!show_thumbnails_ || thumbnails_ == nullptr)
    {
        return icon;
    }
    // Type icons take the thumbnails' square too, so that every row is laid out alike.
    auto framed = framed_icons_.find(icon.cacheKey());
    // Keyed by the icon's cache key, so rows sharing a type icon share one framed pixmap.
    if (framed == framed_icons_.end())
    {
        int const size = thumbnails_->Size();
        QPixmap const picture = icon.pixmap(QSize(size, size));
        framed = framed_icons_.emplace(icon.cacheKey(), QPixmap::fromImage(SquareThumbnail(picture.toImage(), size)))
                     .first;
    }
    if (node.Item.IsFolder)
    {
        // Folders show the framed type icon and never ask for a thumbnail.
        return framed->second;
    }
    // Drawn rows ask for their pictures; the type icon stands in until one is made.
    QString const key = QString::fromStdString(node.Item.Id) + '|' + QString::number(node.Item.LastWriteTime, 'g', 17);
    // The key joins the item id with the write time to 17 significant digits, so a rewritten file
    // gets a new key and never reuses an old picture.
    if (QPixmap const* picture = thumbnails_->Find(key))
    {
        return *picture;
    }
    // Asks for the picture and shows the framed type icon meanwhile; ThumbnailReady repaints the
    // row when the loader reports it.
    thumbnails_->Request({ node.Item.Id, node.Item.Handle, key });
    return framed->second;
}

void ListModel::ThumbnailReady(QString const& id)
{
    // A row that is gone meanwhile takes nothing.
    auto const node = store_.FindById(id.toStdString());
    // Looks the node up by item id; only a row still listed is repainted.
    int const row = node ? RowOf(*node) : -1;
    if (row >= 0)
    {
        emit dataChanged(index(row, 0), index(row, 0), { Qt::DecorationRole });
    }
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
    {
        return {};
    }
    if (role == Qt::DisplayRole)
    {
        // Attribute column titles come from attribute_names_.
        return QString::fromStdString(ColumnTitle(section, attribute_names_));
    }
    if (role == Qt::TextAlignmentRole)
    {
        return QVariant::fromValue(ColumnAlignment(section));
    }
    return {};
}

Qt::ItemFlags ListModel::flags(QModelIndex const& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

ListModel::SortKey ListModel::KeyOf(NodeId node, SortBudget* budget) const
{
    // The key points at the store's item and at shared blank text; these pointers must stay valid
    // until the sort has used them.
    SortKey key{ node, &store_.Find(node)->Item, &EmptyText() };
    if (!IsValueColumn(sort_column_))
    {
        return key; // compared on the item itself, or blank
    }
    // Only an uncached row costs budget. With SortRows 200, the first 200 such rows are read
    // whatever the time, and later ones only while Until has not passed.
    if (budget != nullptr && !values_.contains(node))
    {
        if (budget->Rows > 0)
        {
            --budget->Rows;
        }
        else if (std::chrono::steady_clock::now() >= budget->Until)
        {
            // Not read yet and no time left: empty for now, sorted again once read.
            sort_incomplete_ = true;
            // Queued so that ReadQueued reads it and then sorts again.
            unread_.push_back(node);
            return key;
        }
    }
    // Reads the row now if needed and points Text at the cached value.
    key.Text = &ValueText(Values(node), sort_column_);
    return key;
}

int ListModel::CompareColumn(SortKey const& a, SortKey const& b) const
{
    TPIDLQx const& x = *a.Item;
    TPIDLQx const& y = *b.Item;
    switch (sort_column_)
    {
    case NameColumn:
        // Name, size and modified compare item fields; every other column compares cached text,
        // ignoring case.
        return CompareItems(x, y);
    case SizeColumn:
        return Order(x.Size, y.Size);
    case ModifiedColumn:
        return Order(x.LastWriteTime, y.LastWriteTime);
    default:
        return CompareText(*a.Text, *b.Text);
    }
}

bool ListModel::Less(SortKey const& a, SortKey const& b) const
{
    TPIDLQx const& x = *a.Item;
    TPIDLQx const& y = *b.Item;
    if (x.IsFolder != y.IsFolder)
    {
        return x.IsFolder; // folders first in either order
    }
    if (int const order = CompareColumn(a, b); order != 0)
    {
        // Descending flips only the column comparison: folders stay first, and ties still fall to
        // name ascending.
        return sort_order_ == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    return CompareItems(x, y) < 0;
}

bool ListModel::Less(NodeId a, NodeId b) const
{
    // Without a budget, an uncached row is read at once.
    return Less(KeyOf(a), KeyOf(b));
}

void ListModel::SortRows(std::vector<NodeId>& rows) const
{
    // Rows not read yet are read now, for a while: a large folder's rest sorts when it is read.
    SortBudget budget{ std::chrono::steady_clock::now() + limits_.Sort, limits_.SortRows };
    // Keys are built once per row before sorting, so the comparator never calls the library.
    std::vector<SortKey> keys;
    keys.reserve(rows.size());
    std::ranges::transform(rows, std::back_inserter(keys), [&](NodeId node) { return KeyOf(node, &budget); });
    // Stable, so rows the comparator finds equal keep their previous relative order.
    std::ranges::stable_sort(keys, [this](SortKey const& a, SortKey const& b) { return Less(a, b); });
    // Writes the ids back into the same vector in sorted order.
    std::ranges::transform(keys, rows.begin(), &SortKey::Number);
    // An incomplete sort needs the reader running, so that the queued rows get read and ReadQueued
    // can sort again.
    if (sort_incomplete_ && !reader_.isActive())
    {
        reader_.start();
    }
}

void ListModel::sort(int column, Qt::SortOrder order)
{
    // Ignores a column the header does not have, such as an attribute column after a relisting
    // reduced them.
    if (column < 0 || column >= columnCount())
    {
        return;
    }
    sort_column_ = column;
    sort_order_ = order;
    Resort();
}

void ListModel::Resort()
{
    // Persistent indexes such as the selection are remembered as node and column before the sort
    // and moved to the node's new row afterwards; a node no longer listed gets an invalid index.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    QModelIndexList const before = persistentIndexList();
    std::vector<std::pair<NodeId, int>> kept;
    kept.reserve(static_cast<std::size_t>(before.size()));
    for (QModelIndex const& index : before)
    {
        kept.emplace_back(NodeOf(index), index.column());
    }
    SortRows(rows_);
    QModelIndexList after;
    after.reserve(before.size());
    for (auto const& [node, column] : kept)
    {
        int const row = RowOf(node);
        after.push_back(row < 0 ? QModelIndex{} : index(row, column));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void ListModel::BeginInsert(NodeId, RowSpan, RowSpan)
{
    // The rows are placed when they exist (EndInsert).
}

void ListModel::EndInsert(NodeId parent, RowSpan list_rows, RowSpan)
{
    Node const* node = Current();
    // Only insertions into the shown folder matter; BeginInsert does nothing because the new
    // children exist in the store only at this point.
    if (parent != folder_ || node == nullptr || list_rows.Count <= 0)
    {
        return;
    }
    // list_rows gives the new children's positions in the store's child list: First 3 and Count 2
    // take children 3 and 4.
    auto const first = node->Children.begin() + list_rows.First;
    std::vector<NodeId> added(first, first + list_rows.Count);
    // The new rows are queued so the slices read their values.
    unread_.insert(unread_.end(), added.begin(), added.end());
    reader_.start();
    if (rows_.empty())
    {
        // A first listing: every row at once.
        SortRows(added);
        beginInsertRows({}, 0, static_cast<int>(added.size()) - 1);
        rows_ = std::move(added);
        endInsertRows();
        return;
    }
    for (NodeId const number : added)
    {
        SortKey const key = KeyOf(number);
        // Binary search for the spot after every row not greater than the new key; it needs rows_
        // sorted, and the keys it compares read uncached rows at once.
        auto const place = std::ranges::upper_bound(
            rows_,
            key,
            [this](SortKey const& a, SortKey const& b) { return Less(a, b); },
            [this](NodeId row) { return KeyOf(row); });
        int const row = static_cast<int>(place - rows_.begin());
        beginInsertRows({}, row, row);
        rows_.insert(place, number);
        endInsertRows();
    }
}

void ListModel::BeginRemove(NodeId parent, int list_row, int)
{
    // The folder the list shows, or one above it, goes: the list shows that parent instead.
    NodeId const removed = store_.Find(parent)->Children[static_cast<std::size_t>(list_row)];
    auto const lineage = store_.Lineage(folder_);
    // If the removed node is the shown folder or one of its ancestors, the list switches to the
    // parent, leaves out the departing row, and tells the window.
    if (std::ranges::find(lineage, removed) != lineage.end())
    {
        Reset(parent, removed);
        emit FolderGone(parent);
        return;
    }
    if (parent != folder_)
    {
        return;
    }
    // A child that is not listed only has its cache dropped.
    int const row = RowOf(removed);
    if (row >= 0)
    {
        beginRemoveRows({}, row, row);
        rows_.erase(rows_.begin() + row);
        endRemoveRows();
    }
    values_.erase(removed);
    info_tips_.erase(removed);
}

void ListModel::EndRemove(NodeId, int, int)
{
}

void ListModel::Changed(NodeId parent, int list_row, int)
{
    if (parent != folder_)
    {
        return;
    }
    NodeId const changed = Current()->Children[static_cast<std::size_t>(list_row)];
    // Drops the row's cached values and tip and queues it, so the changed item is read again.
    values_.erase(changed);
    info_tips_.erase(changed);
    unread_.push_back(changed);
    reader_.start();
    int const row = RowOf(changed);
    if (row < 0)
    {
        return;
    }
    // Compares the row only with its neighbours, reading its new values now; if it still fits
    // between them only its cells repaint, otherwise the whole list is sorted again.
    bool const ordered = (row == 0 || !Less(changed, rows_[static_cast<std::size_t>(row) - 1])) &&
        (static_cast<std::size_t>(row) + 1 == rows_.size() || !Less(rows_[static_cast<std::size_t>(row) + 1], changed));
    if (ordered)
    {
        emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    else
    {
        Resort();
    }
}

void ListModel::Relisted(NodeId parent)
{
    if (parent != folder_)
    {
        return;
    }
    // The rows are read again; the order they were sorted in may no longer hold once they are.
    values_.clear();
    info_tips_.clear();
    sort_incomplete_ = IsValueColumn(sort_column_);
    QueueAll();
    std::vector<std::string> const before = attribute_names_;
    ReadColumns();
    if (attribute_names_.size() != before.size())
    {
        // Other columns: the views take the model anew (the rows are the same).
        std::vector<std::string> const names = std::move(attribute_names_);
        attribute_names_ = before;
        beginResetModel();
        attribute_names_ = names;
        endResetModel();
    }
    else if (!rows_.empty())
    {
        // Same number of columns but different names: only the headers repaint.
        if (attribute_names_ != before)
        {
            emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
        }
        emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, columnCount() - 1));
    }
}

} // namespace qx::explorer
