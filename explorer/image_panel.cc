/*
 * PictureView draws its picture centred, shrunk to fit only when it is larger than the view.
 * TImagePanel stacks the preview, a fixed-height tool panel with a centred bar and, once SetList
 * is called, the list in one vertical layout. SetFilmStrip switches between the list filling the
 * panel and the list at a fixed height under a visible preview. Turns are always made from the
 * picture as loaded, using an angle that builds up across the Rotate calls.
 */
#include "explorer/image_panel.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPainter>
#include <QStyle>
#include <QToolBar>
#include <QTransform>
#include <QVBoxLayout>

#include "explorer/picture_rotation.h"

namespace qx::explorer
{

PictureView::PictureView(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("Image");
    setMinimumSize(16, 16);
}

void PictureView::SetPicture(QImage picture)
{
    picture_ = std::move(picture);
    update();
}

// Example: an 800x600 picture in a 400x400 view scales to 400x300 at (0,50), and a 100x50 picture
// stays 100x50 at (150,175).
QRect PictureView::PictureRect() const
{
    if (picture_.isNull())
    {
        return {};
    }
    QSize size = picture_.size();
    if (size.width() > width() || size.height() > height())
    {
        size.scale(this->size(), Qt::KeepAspectRatio);
    }
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void PictureView::paintEvent(QPaintEvent*)
{
    if (picture_.isNull())
    {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Smooth transformation keeps a scaled-down picture from looking jagged.
    painter.drawImage(PictureRect(), picture_);
}

TImagePanel::TImagePanel(QWidget* parent)
    : QWidget(parent)
{
    setObjectName("pnlImage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    Image = new PictureView(this);
    // Stretch 1 gives the preview all the height the list and the tool panel do not use.
    layout->addWidget(Image, 1);

    pnlImageToolbar = new QWidget(this);
    pnlImageToolbar->setObjectName("pnlImageToolbar");
    pnlImageToolbar->setFixedHeight(ImageToolbarHeight);
    auto* bar_layout = new QHBoxLayout(pnlImageToolbar);
    bar_layout->setContentsMargins(0, 0, 0, 0);
    suiImageBar = new QToolBar(pnlImageToolbar);
    suiImageBar->setObjectName("suiImageBar");
    // Stretches on both sides keep the bar centred however the panel is resized.
    bar_layout->addStretch(1);
    bar_layout->addWidget(suiImageBar);
    bar_layout->addStretch(1);
    tbPrev = suiImageBar->addAction(style()->standardIcon(QStyle::SP_MediaSeekBackward), "Previous");
    tbPrev->setObjectName("tbPrev");
    tbNext = suiImageBar->addAction(style()->standardIcon(QStyle::SP_MediaSeekForward), "Next");
    tbNext->setObjectName("tbNext");
    suiImageBar->addSeparator();
    // The reload arrow turns clockwise; its mirror image stands for turning left.
    QIcon const clockwise = style()->standardIcon(QStyle::SP_BrowserReload);
    // The clockwise icon's 24x24 pixmap is mirrored horizontally to make the counter-clockwise
    // icon.
    QIcon const counter_clockwise(clockwise.pixmap(24, 24).transformed(QTransform().scale(-1, 1)));
    bRotateLeft = suiImageBar->addAction(counter_clockwise, "Rotate left");
    bRotateLeft->setObjectName("bRotateLeft");
    bRotateRight = suiImageBar->addAction(clockwise, "Rotate right");
    bRotateRight->setObjectName("bRotateRight");
    layout->addWidget(pnlImageToolbar);

    connect(tbPrev, &QAction::triggered, this, &TImagePanel::PreviousClicked);
    connect(tbNext, &QAction::triggered, this, &TImagePanel::NextClicked);
    connect(bRotateLeft, &QAction::triggered, this, [this] { Rotate(RotateLeftStep); });
    connect(bRotateRight, &QAction::triggered, this, [this] { Rotate(RotateRightStep); });
    // At this point there is no list yet, so this only hides the preview and the tool panel and
    // clears the picture.
    SetFilmStrip(false, 0);
}

void TImagePanel::SetList(QWidget* list)
{
    list_ = list;
    // The list is added last, below the tool panel; the current mode is then applied again with
    // the list's minimum height.
    static_cast<QVBoxLayout*>(layout())->addWidget(list_, 1);
    SetFilmStrip(film_strip_, list_->minimumHeight());
}

void TImagePanel::SetFilmStrip(bool on, int list_height)
{
    film_strip_ = on;
    Image->setVisible(on);
    pnlImageToolbar->setVisible(on);
    if (list_ != nullptr)
    {
        auto* box = static_cast<QVBoxLayout*>(layout());
        if (on)
        {
            // With a fixed height and stretch 0, the list keeps the strip's height while the
            // preview takes the rest.
            list_->setFixedHeight(list_height);
            box->setStretchFactor(list_, 0);
        }
        else
        {
            // Restoring the minimum and maximum and setting stretch 1 undoes the fixed height, so
            // the list fills the panel again.
            list_->setMinimumHeight(0);
            list_->setMaximumHeight(QWIDGETSIZE_MAX);
            box->setStretchFactor(list_, 1);
        }
    }
    if (!on)
    {
        // Clearing here means a stale picture is not shown when the strip is turned on again.
        ClearPicture();
    }
}

void TImagePanel::LoadPicture(QImage picture)
{
    // The picture is converted once to ARGB32; each turn then starts from this copy at angle 0.
    unrotated_ = picture.convertToFormat(QImage::Format_ARGB32);
    angle_ = 0;
    Image->SetPicture(unrotated_);
}

void TImagePanel::ClearPicture()
{
    unrotated_ = QImage();
    Image->SetPicture(QImage());
}

void TImagePanel::Rotate(int step)
{
    // Without a picture only the angle changes.
    angle_ += step;
    if (!unrotated_.isNull())
    {
        Image->SetPicture(RotatePicture(unrotated_, angle_));
    }
}

} // namespace qx::explorer
