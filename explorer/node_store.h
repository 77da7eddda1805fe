// The nodes both views show: the junction root and, below it, one node per item of the shared-
// folder namespace, each holding its item identifier as bytes. A folder is listed once through
// its namespace (which holds the library's list) and merged again on refresh, so rows keep their
// identity while the library's list changes. Observers (the tree and list models) hear of every
// row inserted, removed or changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "explorer/library_calls.h"
#include "explorer/namespace_qx.h"
#include "explorer/pidl_qx.h"

namespace qx::explorer
{

using NodeId = std::uint64_t;
inline constexpr NodeId RootNode = 0;

struct Node
{
    NodeId Number = RootNode;
    NodeId Parent = RootNode;
    std::vector<std::uint8_t> ItemList; // the item identifier (empty for the root)
    TPIDLQx Item;
    std::vector<NodeId> Children; // sorted: folders first, then by name
    std::vector<NodeId> Folders; // the folder children, in the same order
    bool Listed = false;
    // Why its last listing holds this machine's own files only; empty when it did not fail.
    std::string ListingFailure;
    std::unique_ptr<TNamespaceQx> Namespace; // made when the node is first listed
};

// Rows that come in together: Count rows from First (Count 0: none).
struct RowSpan
{
    int First = -1;
    int Count = 0;
};

// Row numbers: List is the row among all children, Tree among the folder children (-1 when the
// row is not a folder's). A first listing comes in as one span.
class NodeObserver
{
public:
    virtual ~NodeObserver() = default;
    virtual void BeginInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) = 0;
    virtual void EndInsert(NodeId parent, RowSpan list_rows, RowSpan tree_rows) = 0;
    virtual void BeginRemove(NodeId parent, int list_row, int tree_row) = 0;
    virtual void EndRemove(NodeId parent, int list_row, int tree_row) = 0;
    virtual void Changed(NodeId parent, int list_row, int tree_row) = 0;
    // The folder was listed again (its rows merged): what was read of its rows may be stale.
    virtual void Relisted(NodeId)
    {
    }
};

class NodeStore
{
public:
    // JunctionRoot: the junction path; Grafted: the library recognises it as a shared-folder path
    // (otherwise the root shows nothing).
    NodeStore(ComPtr<IQxFolders> folders, std::string junction_root, bool grafted);

    NodeStore(NodeStore const&) = delete;
    NodeStore& operator=(NodeStore const&) = delete;

    void AddObserver(NodeObserver* observer);
    void RemoveObserver(NodeObserver* observer);

    // Null for a node that no longer exists.
    Node const* Find(NodeId number) const;
    Node const& Root() const
    {
        return *Find(RootNode);
    }
    std::string const& JunctionRoot() const
    {
        return junction_root_;
    }
    bool Grafted() const
    {
        return grafted_;
    }

    // The node of a listed item with this Id; nullopt when none is held.
    std::optional<NodeId> FindById(std::string const& id) const;

    // Lists the folder once: the namespace's items merged into the node's children. Later calls
    // do nothing; Refresh lists again.
    void EnsureListed(NodeId number);
    // Drops the namespace's held list and merges a fresh one.
    void Refresh(NodeId number);
    // Removes one row (an item deleted elsewhere).
    void Drop(NodeId number);

    // The node's path under the junction root, names joined by "/".
    std::string PathOf(NodeId number) const;
    // The nodes from the root down to this one.
    std::vector<NodeId> Lineage(NodeId number) const;

private:
    Node* FindMutable(NodeId number);
    void Merge(Node& parent, std::vector<TPIDLQx> items);
    void InsertChild(Node& parent, std::size_t row, TPIDLQx item);
    void InsertAll(Node& parent, std::vector<TPIDLQx> items);
    // Item fits an item identifier: Merge has left out those that do not.
    std::unique_ptr<Node> MakeNode(Node const& parent, TPIDLQx item);
    void RemoveChild(Node& parent, std::size_t row);
    int TreeRowOf(Node const& parent, std::size_t list_row) const;
    void Forget(NodeId number);

    ComPtr<IQxFolders> folders_;
    std::string junction_root_;
    bool grafted_;
    std::map<NodeId, std::unique_ptr<Node>> nodes_;
    std::map<std::string, NodeId> by_id_;
    NodeId next_number_ = RootNode + 1;
    std::vector<NodeObserver*> observers_;
};

} // namespace qx::explorer
