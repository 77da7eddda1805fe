#include "explorer/picture_rotation.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QTransform>

namespace qx::explorer
{
namespace
{

double Radians(int angle)
{
    return angle * std::numbers::pi / 180.0;
}

// Sines and cosines of whole quarter turns come out exact, so turned pixels land on pixels.
void SinCos(int angle, double& sin, double& cos)
{
    int const quarter = ((angle % 360) + 360) % 360;
    switch (quarter)
    {
    case 0:
        sin = 0, cos = 1;
        return;
    case 90:
        sin = 1, cos = 0;
        return;
    case 180:
        sin = 0, cos = -1;
        return;
    case 270:
        sin = -1, cos = 0;
        return;
    default:
        sin = std::sin(Radians(angle));
        cos = std::cos(Radians(angle));
    }
}

} // namespace

double RotationScale(int width, int height, int angle)
{
    if (width < 2 || height < 2)
    {
        return 1;
    }
    double sin = 0;
    double cos = 0;
    SinCos(angle, sin, cos);
    double const w = width - 1;
    double const h = height - 1;
    return std::min(width / (std::abs(cos) * w + std::abs(sin) * h), height / (std::abs(sin) * w + std::abs(cos) * h));
}

QImage RotatePicture(QImage const& source, int angle)
{
    if (source.isNull())
    {
        return {};
    }
    QImage const from = source.convertToFormat(QImage::Format_ARGB32);
    int const width = from.width();
    int const height = from.height();
    double sin = 0;
    double cos = 0;
    SinCos(angle, sin, cos);
    double const scale = RotationScale(width, height, angle);
    double const cx = (width - 1) / 2.0;
    double const cy = (height - 1) / 2.0;
    // Source to preview: to the centre, x' = cos x + sin y, y' = -sin x + cos y, scale, back.
    QTransform const forward = QTransform::fromTranslate(-cx, -cy) * QTransform(cos, -sin, sin, cos, 0, 0) *
        QTransform::fromScale(scale, scale) * QTransform::fromTranslate(cx, cy);
    QTransform const backward = forward.inverted();

    QImage turned(width, height, QImage::Format_ARGB32);
    turned.fill(RotationBackground);
    for (int y = 0; y < height; ++y)
    {
        auto* line = reinterpret_cast<QRgb*>(turned.scanLine(y));
        for (int x = 0; x < width; ++x)
        {
            QPointF const at = backward.map(QPointF(x, y));
            // Halves round up; the small bias keeps exact halves from flipping on rounding noise.
            long const sx = static_cast<long>(std::floor(at.x() + 0.5 + 1e-9));
            long const sy = static_cast<long>(std::floor(at.y() + 0.5 + 1e-9));
            if (sx >= 0 && sx < width && sy >= 0 && sy < height)
            {
                line[x] = from.pixel(static_cast<int>(sx), static_cast<int>(sy));
            }
        }
    }
    return turned;
}

} // namespace qx::explorer
