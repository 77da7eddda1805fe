#include "explorer/thumbnail_loader.h"

#include "explorer/thumbnail_source.h"
#include "platform/com_init.h"
#include "platform/image.h"

namespace qx::explorer
{

ThumbnailLoader::ThumbnailLoader(MakeFolders make_folders, std::filesystem::path marks, int size, QObject* parent)
    : QObject(parent)
    , make_folders_(std::move(make_folders))
    , marks_(std::move(marks))
    , size_(size)
    , cache_(ThumbnailCacheBytes)
    , worker_([this](std::stop_token const& stop) { Run(stop); })
{
}

ThumbnailLoader::~ThumbnailLoader()
{
    RequestStop();
    worker_.join();
}

QPixmap const* ThumbnailLoader::Find(QString const& key) const
{
    return cache_.object(key);
}

void ThumbnailLoader::Request(ThumbnailRequest request)
{
    if (!asked_.insert(request.Key).second)
    {
        return;
    }
    {
        std::scoped_lock lock{ mutex_ };
        pending_.push_front(std::move(request));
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
        asked_.erase(request.Key);
    }
    pending_.clear();
}

void ThumbnailLoader::RequestStop()
{
    worker_.request_stop();
    wake_.notify_all();
}

void ThumbnailLoader::Run(std::stop_token const& stop)
{
    platform::ComInitialization const com;
    ComPtr<IQxFolders> folders;
    ThumbnailMarks marks(marks_);
    while (!stop.stop_requested())
    {
        ThumbnailRequest request;
        {
            std::unique_lock lock{ mutex_ };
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
                    Extract(*file, marks);
                    if (auto const location = GetLocation(*file))
                    {
                        if (auto const decoded = platform::DecodeImageFile(*location, size_, size_))
                        {
                            platform::RgbImage const fitted = platform::FitImage(*decoded, size_, size_);
                            image = QImage(
                                        fitted.Pixels.data(),
                                        fitted.Width,
                                        fitted.Height,
                                        static_cast<qsizetype>(fitted.Width) * 3,
                                        QImage::Format_RGB888)
                                        .copy();
                        }
                    }
                }
            }
        }
        catch (std::exception const&)
        {
            image = QImage(); // a stale handle or a failing fetch: no picture
        }
        QMetaObject::invokeMethod(
            this,
            [this, request = std::move(request), image = std::move(image)] { Done(request, image); },
            Qt::QueuedConnection);
    }
}

void ThumbnailLoader::Done(ThumbnailRequest const& request, QImage const& image)
{
    if (image.isNull())
    {
        return; // stays asked: not tried again this run
    }
    auto pixmap = std::make_unique<QPixmap>(QPixmap::fromImage(image));
    qint64 const cost = static_cast<qint64>(pixmap->width()) * pixmap->height() * 4;
    cache_.insert(request.Key, pixmap.release(), cost);
    emit Ready(QString::fromStdString(request.Id));
}

} // namespace qx::explorer
