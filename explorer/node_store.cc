/*
 * Keeps the nodes behind the views, keyed by a growing NodeId, with an index from item Id to node.
 * EnsureListed or Refresh enumerates a folder through its TNamespaceQx. Merge then folds the
 * sorted, deduplicated items into the existing children row by row, so unchanged rows keep their
 * node. Every structural change goes through InsertAll, InsertChild or RemoveChild, which bracket
 * it with Begin and End notifications carrying both the list row and the folder-only tree row.
 * Removing a row forgets its whole subtree.
 */
#include "explorer/node_store.h"

#include <algorithm>
#include <set>

namespace qx::explorer
{

NodeStore::NodeStore(ComPtr<IQxFolders> folders, std::string junction_root, bool grafted)
    : folders_(std::move(folders))
    , junction_root_(std::move(junction_root))
    , grafted_(grafted)
{
    auto root = std::make_unique<Node>();
    root->Item.IsFolder = true;
    // Only a grafted junction root claims children; otherwise the views show an empty root.
    root->Item.HasChildren = grafted_;
    nodes_.emplace(RootNode, std::move(root));
}

void NodeStore::AddObserver(NodeObserver* observer)
{
    observers_.push_back(observer);
}

void NodeStore::RemoveObserver(NodeObserver* observer)
{
    std::erase(observers_, observer);
}

Node const* NodeStore::Find(NodeId number) const
{
    auto const found = nodes_.find(number);
    return found == nodes_.end() ? nullptr : found->second.get();
}

Node* NodeStore::FindMutable(NodeId number)
{
    auto const found = nodes_.find(number);
    return found == nodes_.end() ? nullptr : found->second.get();
}

std::optional<NodeId> NodeStore::FindById(std::string const& id) const
{
    auto const found = by_id_.find(id);
    if (found == by_id_.end())
    {
        return std::nullopt;
    }
    return found->second;
}

void NodeStore::EnsureListed(NodeId number)
{
    Node* node = FindMutable(number);
    if (node == nullptr || node->Listed)
    {
        return;
    }
    Refresh(number);
}

void NodeStore::Refresh(NodeId number)
{
    Node* node = FindMutable(number);
    if (node == nullptr)
    {
        return;
    }
    bool const root = number == RootNode;
    // An ungrafted root is marked listed without a namespace, so it never enumerates and stays
    // empty.
    if (root && !grafted_)
    {
        node->Listed = true;
        return;
    }
    if (!node->Namespace)
    {
        // The namespace is made on the first listing. The root passes the junction path and other
        // folders their joined path; only the root takes the junction-root flag that keeps its Id
        // empty.
        node->Namespace = std::make_unique<TNamespaceQx>(
            folders_,
            node->ItemList,
            root ? junction_root_ : PathOf(number),
            root);
    }
    else if (node->Listed)
    {
        // Only a node already listed drops its held list, so a Refresh of a listed folder
        // populates afresh.
        node->Namespace->Invalidate();
    }
    auto items = node->Namespace->Enumerate(EnumFlags{});
    // A library may run the event loop while it lists (its waits can pump): look again.
    node = FindMutable(number);
    if (node == nullptr)
    {
        return;
    }
    // Relisted is sent only after the merge, once every row notification of this listing has gone
    // out.
    node->Listed = true;
    node->ListingFailure = node->Namespace->ListingFailure();
    Merge(*node, std::move(items));
    for (auto* observer : observers_)
    {
        observer->Relisted(number);
    }
}

void NodeStore::Drop(NodeId number)
{
    Node const* node = Find(number);
    // The root has no parent row to remove.
    if (node == nullptr || number == RootNode)
    {
        return;
    }
    Node* parent = FindMutable(node->Parent);
    // The row is the node's position among its parent's children; RemoveChild also forgets its
    // subtree.
    auto const row = std::ranges::find(parent->Children, number) - parent->Children.begin();
    RemoveChild(*parent, static_cast<std::size_t>(row));
}

int NodeStore::TreeRowOf(Node const& parent, std::size_t list_row) const
{
    // A folder child's tree row is its index in Folders; a non-folder gives -1.
    NodeId const child = parent.Children[list_row];
    auto const found = std::ranges::find(parent.Folders, child);
    return found == parent.Folders.end() ? -1 : static_cast<int>(found - parent.Folders.begin());
}

void NodeStore::Merge(Node& parent, std::vector<TPIDLQx> items)
{
    // An item that cannot be made into a row is left out here, before rows and items are
    // matched by position: left out while inserting, it shifted every later match.
    std::erase_if(items, [](TPIDLQx const& item) { return !FitsItemList(item); });
    // Sorting comes before deduplication, so of two items with one Id the earlier in sort order
    // stays. stable_sort keeps the library's order among equal items.
    std::ranges::stable_sort(items, [](TPIDLQx const& a, TPIDLQx const& b) { return CompareItems(a, b) < 0; });
    // One row per Id: a repeated Id would make two rows of one library object.
    std::set<std::string> seen;
    std::erase_if(items, [&](TPIDLQx const& item) { return !item.Id.empty() && !seen.insert(item.Id).second; });

    // A first listing, or one after every row went, inserts all rows in one span.
    if (parent.Children.empty())
    {
        InsertAll(parent, std::move(items));
        return;
    }
    // Rows whose item is gone, or whose folder flag changed (they move between the views).
    std::map<std::string, bool> kept; // Id -> folder flag
    for (auto const& item : items)
    {
        if (!item.Id.empty())
        {
            kept.emplace(item.Id, item.IsFolder);
        }
    }
    // Walking backwards keeps the rows still to be checked at their indexes while rows are
    // removed. Children with an empty Id never match kept, so they go here and return as new rows.
    for (std::size_t row = parent.Children.size(); row-- > 0;)
    {
        Node const& child = *Find(parent.Children[row]);
        auto const match = kept.find(child.Item.Id);
        if (match == kept.end() || match->second != child.Item.IsFolder)
        {
            RemoveChild(parent, row);
        }
    }
    // Walks the sorted items as target rows: a row already holding the same non-empty Id is kept,
    // otherwise the item is inserted there. Example: rows [x, y] and items [y, x]: at row 0, y is
    // found later, removed and inserted at 0, giving [y, x]; row 1 then matches x.
    for (std::size_t row = 0; row < items.size(); ++row)
    {
        if (row < parent.Children.size())
        {
            Node& child = *FindMutable(parent.Children[row]);
            if (child.Item.Id == items[row].Id && !items[row].Id.empty())
            {
                // Only an item that differs replaces the stored item and its item list; an
                // unchanged row sends nothing.
                if (!(child.Item == items[row]))
                {
                    auto bytes = BuildItemList(items[row]);
                    child.ItemList = bytes.value_or(std::vector<std::uint8_t>{});
                    child.Item = std::move(items[row]);
                    int const tree_row = TreeRowOf(parent, row);
                    for (auto* observer : observers_)
                    {
                        observer->Changed(parent.Number, static_cast<int>(row), tree_row);
                    }
                }
                continue;
            }
            // The row holds an item that sorts later now: take it out; it comes back in its place.
            auto const later = std::ranges::find_if(
                parent.Children.begin() + static_cast<std::ptrdiff_t>(row),
                parent.Children.end(),
                [&](NodeId id) { return Find(id)->Item.Id == items[row].Id; });
            if (later != parent.Children.end())
            {
                RemoveChild(parent, static_cast<std::size_t>(later - parent.Children.begin()));
            }
        }
        InsertChild(parent, row, std::move(items[row]));
    }
    // Rows left past the last item, which no item claimed, are removed from the end.
    while (parent.Children.size() > items.size())
    {
        RemoveChild(parent, parent.Children.size() - 1);
    }
}

std::unique_ptr<Node> NodeStore::MakeNode(Node const& parent, TPIDLQx item)
{
    auto node = std::make_unique<Node>();
    // Numbers only grow, so a forgotten node's number is not handed out again and a stale NodeId
    // finds null.
    node->Number = next_number_++;
    node->Parent = parent.Number;
    node->ItemList = BuildItemList(item).value_or(std::vector<std::uint8_t>{});
    node->Item = std::move(item);
    return node;
}

void NodeStore::InsertAll(Node& parent, std::vector<TPIDLQx> items)
{
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.reserve(items.size());
    int folders = 0;
    for (auto& item : items)
    {
        auto node = MakeNode(parent, std::move(item));
        folders += node->Item.IsFolder ? 1 : 0;
        nodes.push_back(std::move(node));
    }
    if (nodes.empty())
    {
        return;
    }
    // Example: 5 items of which 2 are folders give list rows {0, 5} and tree rows {0, 2}; with no
    // folder the tree span is empty.
    RowSpan const list_rows{ 0, static_cast<int>(nodes.size()) };
    RowSpan const tree_rows = folders > 0 ? RowSpan{ 0, folders } : RowSpan{};
    for (auto* observer : observers_)
    {
        observer->BeginInsert(parent.Number, list_rows, tree_rows);
    }
    // Children and Folders are filled between Begin and End, so observers see the change inside
    // the bracket.
    for (auto& node : nodes)
    {
        NodeId const number = node->Number;
        parent.Children.push_back(number);
        // Sorted folders first: the folders are the first rows.
        if (node->Item.IsFolder)
        {
            parent.Folders.push_back(number);
        }
        if (!node->Item.Id.empty())
        {
            by_id_[node->Item.Id] = number;
        }
        nodes_.emplace(number, std::move(node));
    }
    for (auto* observer : observers_)
    {
        observer->EndInsert(parent.Number, list_rows, tree_rows);
    }
}

void NodeStore::InsertChild(Node& parent, std::size_t row, TPIDLQx item)
{
    auto node = MakeNode(parent, std::move(item));
    NodeId const number = node->Number;
    bool const folder = node->Item.IsFolder;
    int tree_row = -1;
    if (folder)
    {
        tree_row = 0;
        // The tree row counts the folder children before the list row; since folders sort first,
        // this is the folder's place in Folders. Example: list row 2 after two folders gives tree
        // row 2.
        for (std::size_t i = 0; i < row && i < parent.Children.size(); ++i)
        {
            tree_row += Find(parent.Children[i])->Item.IsFolder ? 1 : 0;
        }
    }
    RowSpan const list_rows{ static_cast<int>(row), 1 };
    RowSpan const tree_rows = folder ? RowSpan{ tree_row, 1 } : RowSpan{};
    for (auto* observer : observers_)
    {
        observer->BeginInsert(parent.Number, list_rows, tree_rows);
    }
    // The Id index points at the newest node with that Id.
    if (!node->Item.Id.empty())
    {
        by_id_[node->Item.Id] = number;
    }
    nodes_.emplace(number, std::move(node));
    parent.Children.insert(parent.Children.begin() + static_cast<std::ptrdiff_t>(row), number);
    if (folder)
    {
        parent.Folders.insert(parent.Folders.begin() + tree_row, number);
    }
    for (auto* observer : observers_)
    {
        observer->EndInsert(parent.Number, list_rows, tree_rows);
    }
}

void NodeStore::RemoveChild(Node& parent, std::size_t row)
{
    NodeId const number = parent.Children[row];
    // The tree row is read before the erase, while the child is still in Folders.
    int const tree_row = TreeRowOf(parent, row);
    for (auto* observer : observers_)
    {
        observer->BeginRemove(parent.Number, static_cast<int>(row), tree_row);
    }
    parent.Children.erase(parent.Children.begin() + static_cast<std::ptrdiff_t>(row));
    if (tree_row >= 0)
    {
        parent.Folders.erase(parent.Folders.begin() + tree_row);
    }
    // Forgotten before EndRemove, so a Find on the removed number already returns null when
    // observers hear of it.
    Forget(number);
    for (auto* observer : observers_)
    {
        observer->EndRemove(parent.Number, static_cast<int>(row), tree_row);
    }
}

void NodeStore::Forget(NodeId number)
{
    auto const found = nodes_.find(number);
    if (found == nodes_.end())
    {
        return;
    }
    std::unique_ptr<Node> node = std::move(found->second);
    nodes_.erase(found);
    // The index entry is erased only while it still points at this node, leaving an entry that a
    // newer node took over.
    if (auto const id = by_id_.find(node->Item.Id); id != by_id_.end() && id->second == number)
    {
        by_id_.erase(id);
    }
    // Each descendant is forgotten too, depth first, together with its own index entry.
    for (NodeId const child : node->Children)
    {
        Forget(child);
    }
}

std::string NodeStore::PathOf(NodeId number) const
{
    // Example: junction root /srv/share and lineage root, Docs, a.txt give /srv/share/Docs/a.txt.
    // A slash is added only when the path does not already end in one.
    std::string path = junction_root_;
    for (NodeId const step : Lineage(number))
    {
        if (step == RootNode)
        {
            continue;
        }
        if (!path.empty() && path.back() != '/')
        {
            path += '/';
        }
        path += Find(step)->Item.Name;
    }
    return path;
}

std::vector<NodeId> NodeStore::Lineage(NodeId number) const
{
    std::vector<NodeId> lineage;
    // Climbs parent links up to the root, which ends the walk although its Parent is itself; a
    // missing node stops the climb.
    for (Node const* node = Find(number); node != nullptr;
         node = node->Number == RootNode ? nullptr : Find(node->Parent))
    {
        lineage.push_back(node->Number);
    }
    std::ranges::reverse(lineage);
    return lineage;
}

} // namespace qx::explorer
