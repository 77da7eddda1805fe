// The names on the session bus that more than one program uses: QxServer offers its Services
// object under them, and the explorer and QxLib's hosts call it.
#pragma once

#include <string_view>

namespace qx
{

inline constexpr std::string_view ServicesBusName = "com.harlund.VaskFolders.QxServer";
inline constexpr std::string_view ServicesObjectPath = "/Services";
inline constexpr std::string_view ServicesInterfaceName = "com.harlund.VaskFolders.Services";

} // namespace qx
