/*
 * Runs one worker thread that turns queued thumbnail requests into square pictures for the main
 * thread. Request, ClearPending and AskAgain feed a newest-first deque under mutex_, and asked_
 * keeps a key from being queued twice. Serve takes one request at a time under the lock, fetches
 * and decodes outside it, and posts the QImage through a queued call. Done then runs on the
 * loader's thread, puts successful pictures into the byte-bounded cache and signals the view.
 */
#include "explorer/thumbnail_loader.h"

#include <algorithm>
#include <optional>

#include <QPainter>

#include "explorer/thumbnail_source.h"
#include "platform/com_init.h"
#include "platform/image.h"

namespace qx::explorer
{

QImage SquareThumbnail(QImage const& picture, int size)
{
    QImage square(size, size, QImage::Format_ARGB32_Premultiplied);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    // The picture is centred by offset: a 96 by 64 picture in a 96 square is drawn at (0, 16). A
    // larger picture gets a negative offset and is clipped evenly on both sides.
    painter.drawImage((size - picture.width()) / 2, (size - picture.height()) / 2, picture);
    painter.end();
    return square;
}

// Rows are taken as tightly packed at three bytes per pixel, Width * 3 bytes each.
QImage PictureOf(platform::RgbImage const& decoded)
{
    // The QImage only borrows the pixels: the copy owns them.
    return QImage(
               decoded.Pixels.data(),
               decoded.Width,
               decoded.Height,
               static_cast<qsizetype>(decoded.Width) * 3,
               QImage::Format_RGB888)
        .copy();
}

// worker_ is the last member, so every other member exists before the thread starts in Run.
ThumbnailLoader::ThumbnailLoader(
    MakeFolders make_folders,
    std::filesystem::path marks,
    int size,
    QObject* parent,
    qint64 cache_bytes)
    : QObject(parent)
    , make_folders_(std::move(make_folders))
    , marks_(std::move(marks))
    , size_(size)
    , cache_(cache_bytes)
    , worker_([this](std::stop_token const& stop) { Run(stop); })
{
}

ThumbnailLoader::~ThumbnailLoader()
{
    // Stopping first wakes a worker that is waiting for work so it leaves its loop. The join then
    // waits for a request still being made.
    RequestStop();
    worker_.join();
}

QPixmap const* ThumbnailLoader::Find(QString const& key) const
{
    return cache_.object(key);
}

void ThumbnailLoader::Request(ThumbnailRequest request)
{
    // A key that is queued, being made or that failed is not queued again.
    if (!asked_.insert(request.Key).second)
    {
        return;
    }
    {
        std::scoped_lock lock{ mutex_ };
        pending_.push_front(std::move(request));
        // Beyond 4096 requests, the oldest drop off the back and their keys are forgotten, so
        // those rows can ask again when drawn.
        while (pending_.size() > MaxPendingThumbnails)
        {
            asked_.erase(pending_.back().Key);
            pending_.pop_back();
        }
    }
    wake_.notify_one();
}

void ThumbnailLoader::ClearPending()
{
    std::scoped_lock lock{ mutex_ };
    for (auto const& request : pending_)
    {
        // A request the worker has already taken is not in pending_, so its key stays asked.
        asked_.erase(request.Key);
    }
    pending_.clear();
}

void ThumbnailLoader::AskAgain(QString const& id)
{
    QString const prefix = id + '|';
    bool forgotten = false;
    {
        std::scoped_lock lock{ mutex_ };
        // The row's keys (Id and time) lie together in the ordered set.
        for (auto it = asked_.lower_bound(prefix); it != asked_.end() && it->startsWith(prefix);)
        {
            bool const waiting = std::ranges::any_of(pending_, [&](auto const& request) { return request.Key == *it; });
            // Only keys that are neither cached nor still queued are forgotten, which leaves rows
            // without a picture free to be asked again.
            if (!cache_.contains(*it) && !waiting)
            {
                it = asked_.erase(it);
                forgotten = true;
            }
            else
            {
                ++it;
            }
        }
    }
    if (forgotten)
    {
        // Ready makes the view draw the row anew, which requests its picture again.
        emit Ready(id);
    }
}

void ThumbnailLoader::RequestStop()
{
    worker_.request_stop();
    wake_.notify_all();
}

void ThumbnailLoader::Run(std::stop_token const& stop)
{
    try
    {
        Serve(stop);
    }
    catch (...)
    {
        // Nothing may leave the thread; only posting a result can get here (out of memory).
    }
}

void ThumbnailLoader::Serve(std::stop_token const& stop)
{
    platform::ComInitialization const com;
    ComPtr<IQxFolders> folders;
    std::optional<ThumbnailMarks> marks;
    while (!stop.stop_requested())
    {
        ThumbnailRequest request;
        {
            std::unique_lock lock{ mutex_ };
            // The stop-aware wait returns false when a stop is requested with nothing queued,
            // ending the loop.
            if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); }))
            {
                break;
            }
            request = std::move(pending_.front());
            pending_.pop_front();
        }
        QImage image;
        try
        {
            if (!marks)
            {
                marks.emplace(marks_);
            }
            // The factory runs on the worker. While it yields null, it is called again for each
            // request and no picture is made.
            if (!folders && make_folders_)
            {
                folders = make_folders_();
            }
            if (folders)
            {
                ComPtr<IQxFile> file;
                Check(folders->FileByHandle(request.Handle, file.Put()));
                if (file)
                {
                    // Extract runs first, so a thumbnail it fetches is what GetLocation then
                    // finds.
                    Extract(*file, *marks);
                    if (auto const location = GetLocation(*file))
                    {
                        if (auto const decoded = platform::DecodeImageFile(*location, size_, size_))
                        {
                            platform::RgbImage const fitted = platform::FitImage(*decoded, size_, size_);
                            image = SquareThumbnail(PictureOf(fitted), size_);
                        }
                    }
                }
            }
        }
        catch (...)
        {
            // A stale handle, a failing fetch or anything else the library or decoder throws:
            // no picture for this row, and the worker goes on with the next.
            image = QImage();
        }
        // The result travels through the event loop, so Done, asked_ and the cache are touched on
        // the loader's own thread.
        QMetaObject::invokeMethod(
            this,
            [this, request = std::move(request), image = std::move(image)] { Done(request, image); },
            Qt::QueuedConnection);
    }
}

void ThumbnailLoader::Done(ThumbnailRequest const& request, QImage const& image)
{
    QString const id = QString::fromStdString(request.Id);
    // Without a picture the row stays asked: not tried again unless asked again (AskAgain).
    if (!image.isNull())
    {
        // A made picture is asked for again once the cache has let it go.
        asked_.erase(request.Key);
        auto pixmap = std::make_unique<QPixmap>(QPixmap::fromImage(image));
        // The cost is four bytes per pixel, so a 96 by 96 picture costs 36864 bytes of the cache.
        qint64 const cost = static_cast<qint64>(pixmap->width()) * pixmap->height() * 4;
        cache_.insert(request.Key, pixmap.release(), cost);
        emit Ready(id);
    }
    emit Finished(id);
}

} // namespace qx::explorer
