// The system's own folders on this machine. Each function reads the environment as it is
// at the call (HOME, XDG_DATA_HOME, XDG_STATE_HOME, TMPDIR), so a test's sandbox applies.
#pragma once

#include <filesystem>

namespace qx::platform
{

// ${XDG_DATA_HOME:-$HOME/.local/share}/vaskfolders: the junction folder, list caches,
// thumbnails. Not created here.
std::filesystem::path DataFolder();

// ${XDG_STATE_HOME:-$HOME/.local/state}/vaskfolders: the logs when no LogDir is set.
// Not created here.
std::filesystem::path LogFolder();

// ${TMPDIR:-/tmp}/vaskfolders-<uid>: a private folder for temporary files. Created with mode
// 0700 when missing; an existing one must be a real directory (not a symbolic link) owned by
// this user, and is narrowed to mode 0700. Throws std::system_error when that cannot be had.
std::filesystem::path TemporaryFolder();

// Creates Path and any missing parents (new folders get mode 0700). True when Path is a
// directory afterwards.
bool EnsureFolder(std::filesystem::path const& path);

} // namespace qx::platform
