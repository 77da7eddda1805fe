// A directory as a camera fills it: "IMG_0000.JPG", "IMG_0001.JPG", ... of 1 to 8 MB each (sparse,
// so that thousands of them take no room), taken ten minutes apart. The sizes and times are always
// the same, so the lists written of them are too.
#pragma once

#include <cstddef>
#include <filesystem>

namespace qx::test
{

// Count files numbered from First into Directory (made when missing). Throws
// std::filesystem::filesystem_error when a file cannot be made.
void MakeCameraFiles(std::filesystem::path const& directory, std::size_t count, std::size_t first = 0);

} // namespace qx::test
