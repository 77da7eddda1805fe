// The list's panel (pnlImage): the list alone, or as film strip at the bottom with the picture
// preview above it and the 37-pixel tool panel between them, whose bar (previous, next, rotate
// left, rotate right) stays centred. The preview shows the picture fitted when it is larger than
// the preview, else at its own size, centred; turns start from the picture as loaded.
#pragma once

#include <QImage>
#include <QWidget>

class QAction;
class QToolBar;

namespace qx::explorer
{

inline constexpr int ImageToolbarHeight = 37;
inline constexpr int FilmStripExtraHeight = 48; // the film strip is the thumbnail height and this

// The preview (Image).
class PictureView : public QWidget
{
    Q_OBJECT

public:
    explicit PictureView(QWidget* parent = nullptr);

    void SetPicture(QImage picture);
    QImage const& Picture() const
    {
        return picture_;
    }
    // Where the picture is drawn inside the view.
    QRect PictureRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_;
};

class TImagePanel : public QWidget
{
    Q_OBJECT

public:
    explicit TImagePanel(QWidget* parent = nullptr);

    // The list (the views) the panel holds.
    void SetList(QWidget* list);
    // The film strip: the list at the bottom, ListHeight high, with preview and tool panel.
    void SetFilmStrip(bool on, int list_height);
    bool IsFilmStrip() const
    {
        return film_strip_;
    }

    // A newly loaded picture: angle 0.
    void LoadPicture(QImage picture);
    void ClearPicture();
    // Turns by Step degrees from the current angle (a positive step turns counter-clockwise).
    void Rotate(int step);
    int Angle() const
    {
        return angle_;
    }

    PictureView* Image = nullptr;
    QWidget* pnlImageToolbar = nullptr;
    QToolBar* suiImageBar = nullptr;
    QAction* tbPrev = nullptr;
    QAction* tbNext = nullptr;
    QAction* bRotateLeft = nullptr;
    QAction* bRotateRight = nullptr;

signals:
    void PreviousClicked();
    void NextClicked();

private:
    QWidget* list_ = nullptr;
    QImage unrotated_;
    int angle_ = 0;
    bool film_strip_ = false;
};

} // namespace qx::explorer
