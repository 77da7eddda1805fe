// The thumbnails of the list ("threaded images"): one owned worker thread with its own QxFolders
// object finds each row's picture (the location, the fetch of a remote thumbnail), decodes it
// with the platform decoder (untrusted pictures, size limits) and fits it into a square of 96
// pixels. The
// rows asked last come first, so the rows being drawn win. Results reach the main thread by Id
// and stay in a cache bounded by bytes for the run; a picture that cannot be made is asked no
// more. The worker is stopped and joined with the loader.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QCache>
#include <QImage>
#include <QObject>
#include <QPixmap>

#include "explorer/library_calls.h"
#include "platform/image.h"

namespace qx::explorer
{

inline constexpr std::size_t MaxPendingThumbnails = 4096; // older requests are dropped beyond
inline constexpr qint64 ThumbnailCacheBytes = 64LL * 1024 * 1024;

// Picture in the middle of a transparent Size x Size square. Every row of the thumbnails view
// shows its picture (or stand-in icon) so: the view lays all rows out by the first one's size,
// which would cut a taller picture and its name below it.
QImage SquareThumbnail(QImage const& picture, int size);

// A decoded picture as a QImage that holds its own copy of the pixels.
QImage PictureOf(platform::RgbImage const& decoded);

struct ThumbnailRequest
{
    std::string Id;
    std::int32_t Handle = 0;
    QString Key; // the Id and the file's time: a changed file is a new picture
};

class ThumbnailLoader : public QObject
{
    Q_OBJECT

public:
    using MakeFolders = std::function<ComPtr<IQxFolders>()>;

    // MakeFolders runs on the worker, once, before its first picture; Marks: where the fetched
    // thumbnails are recorded (empty: the data folder's); CacheBytes: what the made pictures
    // may take.
    ThumbnailLoader(
        MakeFolders make_folders,
        std::filesystem::path marks,
        int size,
        QObject* parent = nullptr,
        qint64 cache_bytes = ThumbnailCacheBytes);
    ~ThumbnailLoader() override;

    ThumbnailLoader(ThumbnailLoader const&) = delete;
    ThumbnailLoader& operator=(ThumbnailLoader const&) = delete;

    // The side of the square pictures.
    int Size() const
    {
        return size_;
    }
    // The picture when made; null otherwise. Main thread.
    QPixmap const* Find(QString const& key) const;
    // Asks for a picture once (main thread); the newest request is served first.
    void Request(ThumbnailRequest request);
    // Forgets the requests not begun (the list shows another folder).
    void ClearPending();
    // A row of this Id that got no picture may be asked again: a copy of its file has come
    // meanwhile (the library fetches a file once at a time, so the thumbnail's fetch may have
    // been refused while the copy was fetched). Its row is drawn anew. Main thread.
    void AskAgain(QString const& id);
    // Ends the worker's work: nothing more is begun.
    void RequestStop();

signals:
    // The picture of the row with this Id is made, or may be asked again: the row is drawn anew.
    void Ready(QString const& id);
    // The work on the row with this Id has ended, with or without a picture (its fetch is over).
    void Finished(QString const& id);

private:
    void Run(std::stop_token const& stop);
    void Serve(std::stop_token const& stop);
    QImage Make(IQxFolders& folders, ThumbnailRequest const& request);
    void Done(ThumbnailRequest const& request, QImage const& image);

    MakeFolders make_folders_;
    std::filesystem::path marks_;
    int size_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<ThumbnailRequest> pending_;
    std::set<QString> asked_;
    QCache<QString, QPixmap> cache_;
    std::jthread worker_; // last: stops and joins before the rest goes
};

} // namespace qx::explorer
