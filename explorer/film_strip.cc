#include "explorer/film_strip.h"

#include <filesystem>
#include <utility>

#include <QListView>
#include <QString>

#include "explorer/image_panel.h"
#include "explorer/list_model.h"
#include "explorer/thumbnail_loader.h"
#include "platform/image.h"

namespace qx::explorer
{
namespace
{

// Pictures are decoded no larger than this for the preview (a JPEG at a reduced scale).
constexpr int PreviewDecodeSide = 2048;

} // namespace

FilmStrip::FilmStrip(
    TImagePanel& panel,
    QListView& list,
    ListModel const& rows,
    NodeStore const& store,
    ThumbnailLoader& thumbnails,
    PreviewFetch fetch)
    : panel_(panel)
    , list_(list)
    , rows_(rows)
    , store_(store)
    , thumbnails_(thumbnails)
    , fetch_(std::move(fetch))
{
}

void FilmStrip::Show(int thumbnail_size)
{
    // One row of thumbnails, scrolled sideways; the spacing below the row may be cut, which
    // must not bring a vertical scroll bar that hides the row's end.
    list_.setFlow(QListView::LeftToRight);
    list_.setWrapping(false);
    list_.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panel_.SetFilmStrip(true, thumbnail_size + FilmStripExtraHeight);
}

bool FilmStrip::IsShown() const
{
    return panel_.IsFilmStrip();
}

void FilmStrip::ShowPreview(NodeId node)
{
    waiting_.reset();
    if (!IsShown())
    {
        return;
    }
    std::optional<std::string> const path = fetch_(node);
    if (!path)
    {
        return;
    }
    std::error_code error;
    if (!std::filesystem::exists(*path, error))
    {
        waiting_ = node; // no copy came: another fetch of the file may be under way
        return;
    }
    // The other way round: the thumbnail's fetch may have been refused while this copy came.
    if (Node const* shown = store_.Find(node))
    {
        thumbnails_.AskAgain(QString::fromStdString(shown->Item.Id));
    }
    // Pictures come from peers: the platform decoder checks them; a bad one shows nothing.
    auto const decoded = platform::DecodeImageFile(*path, PreviewDecodeSide, PreviewDecodeSide);
    if (!decoded)
    {
        return;
    }
    panel_.LoadPicture(PictureOf(*decoded));
}

void FilmStrip::Step(int step)
{
    QModelIndex const current = list_.currentIndex();
    if (!current.isValid())
    {
        return;
    }
    QModelIndex const sibling = rows_.index(current.row() + step, 0);
    QModelIndex const target = sibling.isValid() ? sibling : current;
    list_.selectionModel()->setCurrentIndex(target, QItemSelectionModel::ClearAndSelect);
    list_.scrollTo(target);
}

std::optional<NodeId> FilmStrip::FetchFinished(QString const& id)
{
    if (!waiting_)
    {
        return std::nullopt;
    }
    NodeId const waiting = *waiting_;
    Node const* node = store_.Find(waiting);
    if (node == nullptr || node->Item.Id != id.toStdString())
    {
        return std::nullopt;
    }
    waiting_.reset();
    if (rows_.NodeOf(list_.currentIndex()) != waiting)
    {
        return std::nullopt;
    }
    return waiting;
}

} // namespace qx::explorer
