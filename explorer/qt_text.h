// Text between the explorer's UTF-8 strings and Qt's strings.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace qx::explorer
{

inline QString QText(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string StdText(QString const& text)
{
    return text.toStdString();
}

} // namespace qx::explorer
