// Files on this machine: unique temporary files, moving a file safely across file systems,
// opening a file with the user's program for it, and small existence and time helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qx::platform
{

// Makes a new empty file in TemporaryFolder() named Prefix + six random characters + Suffix,
// with mode 0600, and gives its path. The name is taken by the file from the start, so no
// other process can slip in between. Throws std::system_error when that cannot be done.
std::filesystem::path MakeTemporaryFile(std::string_view prefix, std::string_view suffix = {});

// A regular file (symbolic links followed).
bool FileExists(std::filesystem::path const& path);

// A regular file that this process can open for reading; it is closed again at once.
bool CanReadFile(std::filesystem::path const& path);

// Opens an existing regular file for writing and sets its last-write time; false when it
// cannot be opened or the time cannot be set. The file is never created.
bool SetLastWriteTime(std::filesystem::path const& path, std::chrono::system_clock::time_point time);

// A moment as utimensat and futimens take it (whole seconds, nanoseconds from 0 up, also before
// 1970); none leaves that time as it is (UTIME_OMIT).
timespec TimespecOf(std::optional<std::chrono::system_clock::time_point> const& moment);

// Asked before each block that a copy writes, with the bytes still to be written (that block's
// included); false stops the copy.
using CopyGate = std::function<bool(std::uint64_t remaining)>;

// Moves a file to To, replacing a file there. Within one file system this is a rename. Across
// file systems a regular file is copied into a hidden temporary sibling of To, which is synced
// and renamed into place once complete (so To is never half written), To's folder is synced,
// and only then is the source deleted; mode and times go with it. Other kinds of entry (directories, links) move only by rename.
// Gate (none: every block is written) is asked before each block of such a copy; when it says
// no, the move fails with std::errc::operation_canceled, the sibling is gone and both sides
// stay as they were. Gives an empty error code on success.
std::error_code MoveFile(std::filesystem::path const& from, std::filesystem::path const& to, CopyGate const& gate = {});

// Synced: the content is on the disk before the call returns. Renamed: readers see the old
// content or the whole new one, but a power loss may lose the change (for files that can be made
// again, such as caches, where two syncs per file would cost more than they save).
enum class Durability
{
    Synced,
    Renamed,
};

// The times a file written whole gets before it is renamed into place, each when given: no reader
// ever sees the new content with the time of the write.
struct NewFileTimes
{
    std::optional<std::chrono::system_clock::time_point> LastAccess;
    std::optional<std::chrono::system_clock::time_point> LastWrite;
};

// Writes Content as the whole file Path with permission bits Mode (and Times): into a hidden
// temporary sibling, synced, renamed over Path, then Path's folder synced. Path holds its old
// content or the whole new one, also after a crash or a power loss. Gives an empty error code on
// success.
std::error_code ReplaceFileContent(
    std::filesystem::path const& path,
    std::string_view content,
    unsigned mode = 0644,
    Durability durability = Durability::Synced,
    NewFileTimes const& times = {});

// Flushes the entries of Folder (names made, renamed or removed in it) to the disk.
std::error_code SyncFolder(std::filesystem::path const& folder);

// The same for bytes (mode 0600 unless given).
std::error_code ReplaceFileContent(
    std::filesystem::path const& path,
    std::span<std::uint8_t const> bytes,
    unsigned mode = 0600,
    Durability durability = Durability::Synced,
    NewFileTimes const& times = {});

// The whole content of a regular file of at most MaxBytes; nothing when it cannot be read or is
// larger.
std::optional<std::vector<std::uint8_t>> ReadFileContent(std::filesystem::path const& path, std::size_t max_bytes);
// The same of the regular file open as Fd (for reading), from its start; its position is left as
// it was.
std::optional<std::vector<std::uint8_t>> ReadFileContent(int fd, std::size_t max_bytes);

// The mkstemp pattern of a hidden temporary sibling of Target, written before it is renamed into
// place (downloads and side files being received): "." + its name + ".qxnew-XXXXXX".
std::string TemporarySiblingPattern(std::filesystem::path const& target);

// A name this system gives the temporary siblings it writes beside a file: ".qxnew-" and six
// characters (files replaced whole) or as TemporarySiblingPattern makes them; the six are
// mkstemp's letters and digits.
bool IsTemporarySiblingName(std::string_view name);

// Removes below Folder (links not followed) the regular files named as temporary siblings whose
// last change lies more than MinimumAge back: what a process killed while writing left behind.
// Nothing that is, or lies inside, one of Keep (the user's own files, served_file.h) is touched.
// Gives how many went.
std::size_t RemoveStaleTemporarySiblings(
    std::filesystem::path const& folder,
    std::chrono::seconds minimum_age,
    std::span<std::filesystem::path const> keep = {});

// The program that opens files with the user's program for them.
inline constexpr std::string_view DesktopOpener = "xdg-open";

// How long an opener may take to give up before it counts as having started a program.
inline constexpr std::chrono::milliseconds OpenerSettleTime{ 1000 };

// What came of opening a file.
struct OpenOutcome
{
    bool Opened = false;
    // When not opened: what was tried and how it ended, for the user
    // ("xdg-open could not be started", "xdg-open found no program for it").
    std::string Failure;
};

// Opens the file with the user's program for it through `xdg-open`, started with an argument
// vector (no shell) in its own session, from a short-lived intermediate process that is reaped
// here, so nothing is left behind as a zombie. Waits at most Settle: an opener that ends with a
// failure by then (no program for the type, a tool missing) did not open the file; one still
// running has started a program and is left to it.
OpenOutcome OpenFileForUser(std::filesystem::path const& path, std::chrono::milliseconds settle = OpenerSettleTime);

// True when the file was opened as above.
bool OpenWithDefaultProgram(std::filesystem::path const& path);

// Why OpenFileForUser could open no file at all, told before there is a file to open (so that
// none is fetched in vain): the opener is not installed. Nothing when it is. Starts no program.
std::optional<std::string> MissingOpener();

// The sentence that tells the user a file did not open: its name and what was tried.
std::string NoProgramText(std::filesystem::path const& path, std::string_view failure);

} // namespace qx::platform
