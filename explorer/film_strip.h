// The film strip beside the list's panel (image_panel): the list laid out as one row of
// thumbnails under the preview of the current row, stepped with the panel's Previous and Next.
// The library fetches a file once at a time, so a preview asked while the thumbnails fetch the
// same file gets nothing and waits for that fetch to end; the other way round, the thumbnail is
// asked again once the preview's copy is there.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "explorer/node_store.h"

class QListView;
class QString;

namespace qx::explorer
{

class ListModel;
class ThumbnailLoader;
class TImagePanel;

class FilmStrip
{
public:
    // The path of a node's picture to preview, fetched while the window waits; nullopt when
    // the node has none. A failing library call throws.
    using PreviewFetch = std::function<std::optional<std::string>(NodeId node)>;

    FilmStrip(
        TImagePanel& panel,
        QListView& list,
        ListModel const& rows,
        NodeStore const& store,
        ThumbnailLoader& thumbnails,
        PreviewFetch fetch);

    // Lays the list out as the strip and shows the preview above it.
    void Show(int thumbnail_size);
    bool IsShown() const;
    // The preview of Node, when the strip is shown. A failing library call throws.
    void ShowPreview(NodeId node);
    // Makes the row Step rows away current (the current row at either end).
    void Step(int step);
    // The thumbnails ended their fetch of the file Id: the node whose preview is due now, if any.
    std::optional<NodeId> FetchFinished(QString const& id);

private:
    TImagePanel& panel_;
    QListView& list_;
    ListModel const& rows_;
    NodeStore const& store_;
    ThumbnailLoader& thumbnails_;
    PreviewFetch fetch_;
    // The row whose preview waits for the thumbnails' fetch of the same file to end.
    std::optional<NodeId> waiting_;
};

} // namespace qx::explorer
