// The preview's turns: the picture as loaded, turned about its centre in steps the buttons give,
// scaled so that the turned picture fits the loaded picture's own size, on opaque grey.
#pragma once

#include <QImage>

namespace qx::explorer
{

// The background of a turned preview (ARGB).
inline constexpr QRgb RotationBackground = 0xFF7F7F7F;

// The buttons' steps, in degrees. A positive angle turns the picture counter-clockwise on the
// screen, so "rotate right" (clockwise) steps down.
inline constexpr int RotateRightStep = -90;
inline constexpr int RotateLeftStep = 90;

// The scale at which a W x H picture turned by Angle degrees fits into W x H. Pictures with a
// side below 2 pixels are not scaled (1).
double RotationScale(int width, int height, int angle);

// Source is turned by Angle degrees about its centre and scaled by RotationScale into a picture
// of the same size, cleared to RotationBackground first; each pixel takes the source pixel
// nearest to the point that maps onto it. A null source gives a null picture.
QImage RotatePicture(QImage const& source, int angle);

} // namespace qx::explorer
