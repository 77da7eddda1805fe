// The picture the film strip previews for a file: this machine's own file, or a read-only
// temporary copy of at most 800 by 600 pixels fetched from the owner and kept while its time
// equals the file's. The copy is fetched straight into the temporary folder, so a full copy in
// the junction folder is never replaced or moved away.
#pragma once

#include <optional>
#include <string>

#include "explorer/library_calls.h"

namespace qx::explorer
{

inline constexpr int PreviewWidth = 800;
inline constexpr int PreviewHeight = 600;

// The path of the picture to preview; nullopt when the file is not a picture or has no
// temporary path. Blocks while a copy is fetched. A failing library call throws.
std::optional<std::string> PreparePreview(IQxFile& file);

} // namespace qx::explorer
