// The host utilities: how the rest of the system meets the local machine. Its identity on the
// network (the MachineID), the names of its user and computer, the Monitor settings, the
// system's folders, the gateway's list-cache names, stored-password coding, the share-key seal,
// MD5 texts, shell file operations and JPEG thumbnails.
//
// Local paths are native ("/"); only the wire form of paths inside a shared folder uses "\".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/record_stream.h"
#include "platform/datetime.h"
#include "platform/registry.h"
#include "platform/wire_path.h"

namespace qx
{

// The silent abort: stops the operation under way without a message to the user.
class EAbort : public std::runtime_error
{
public:
    EAbort();
};

// ---- Identity and settings

// This installation's MachineID: "GlobalId" under the product key, made (an upper-case braced
// GUID) by whichever process needs it first. The value is created atomically, so processes
// that start together all end with the one that was stored first. Cached for the process, per
// registry file (a test's sandbox has its own). Throws EAbort when the product key cannot be
// opened for writing, the stored value is not text or is empty, or no GUID can be made.
std::string GetGlobalId();

// GetGlobalId, or an empty text when it cannot be had (every MachineID then counts as another
// machine's).
std::string GetGlobalIdOrEmpty();

// False only for "UNKNOWN", in any letter case.
bool IsValidMachineID(std::string_view machine_id);

// The login name of the process's user; empty when it cannot be read.
std::string GetLocalUserName();

// The host name; 16 blanks when it cannot be read.
std::string GetLocalComputerName();

inline constexpr std::string_view MonitorKeyPath = "SOFTWARE\\Harlund\\VaskFolders\\Monitor";
inline constexpr std::int32_t DefaultGatewayPort = 3215;
inline constexpr std::int32_t DefaultMP3ServerPort = 4771;

// "Port" of the Monitor key, read-only; DefaultGatewayPort when the key or an integer value is
// missing.
std::int32_t GetGatewayPort();

// "MP3Server Port" of the Monitor key; DefaultMP3ServerPort in the same cases.
std::int32_t GetMP3ServerPort();

// "Collaboration" of the Monitor key (created when missing); true when the key cannot be
// opened; when the value is missing true is written and returned. A value of another type is
// left alone and counts as true.
bool GetCollaboration();

// Writes "Collaboration" into the Monitor key (created when missing); nothing when it cannot
// be opened.
void SetCollaboration(bool value);

// ---- Folders and names

inline constexpr std::string_view JunctionFolderName = "My VaskFolders";
inline constexpr std::string_view FileListCacheFolderName = "SendFileList_Cache";

// The junction root. An empty Path means DataFolder()/"My VaskFolders"/, which is then also
// written as "JunctionPath" into the product key. In every case the result is Path with one
// trailing "/" removed and then one "/" added unless it still ends in one, so a path ending in
// one or two slashes ends in exactly one. Never throws: on any error Path is returned as it
// stands. The folder is not created.
std::string GetJunctionPath(std::string path = {});

// The same for the data folder (DataFolder()/ for an empty Path); writes nothing.
std::string GetDataDir(std::string path = {});

// GetDataDir() + "SendFileList_Cache/", created with its parents when missing. Throws
// std::system_error when it cannot be created.
std::string GetFileListCacheDir();

// The file of the gateway's cache for the list that one machine published for one directory
// (PathName, a wire path with "\" separators) of one folder:
//   name   "#" + StringMD5(FolderID + "\" + MachineID + PathName) + ".cache"
//   with   GetFileListCacheDir() + FolderID + "/" + MachineID + "/" + Middle + name
// where Middle is the last component of PathName (one trailing "\" removed), with "/" and NUL
// replaced by "_" and cut on a UTF-8 character boundary so that Middle + name is at most
// MaxFileNameBytes. With CreateDir the folder of the file is created when missing.
// MachineID and FolderID come from peers and name folders: anything but braced GUID text
// throws std::invalid_argument. A folder that cannot be created throws std::system_error.
inline constexpr std::size_t MaxFileNameBytes = platform::MaxNameLength;
std::string GetFileListCacheName(
    std::string_view machine_id,
    std::string_view folder_id,
    std::string_view path_name,
    bool with_dir,
    bool create_dir);

// The same file below CacheDir (GetFileListCacheDir() as it was read before), without a look at
// the disk: for a caller that names many files of the cache.
std::string GetFileListCacheNameIn(
    std::string_view cache_dir,
    std::string_view machine_id,
    std::string_view folder_id,
    std::string_view path_name);

// The private temporary folder (platform::TemporaryFolder) with a trailing "/". Throws
// std::system_error when it cannot be had.
std::string GetTempDir();

// The file of the module (program or shared library) that holds this code, and its folder with
// a trailing "/".
std::string GetModulePath();
std::string GetModuleDir();

// Text with "\" added unless it already ends in one; an empty text gives "\". For wire paths.
std::string AddTrailingBackslash(std::string_view text);

// A local path without its trailing "/"s; "/" alone stays.
std::string WithoutTrailingSlash(std::string path);

// Name without its extension: the part from the last "." of the file-name part (what follows
// the last "/" or "\"). A leading "." starts a hidden name, not an extension.
std::string StripExtension(std::string_view name);

// The file-name part of Name without its extension.
std::string ExtractFileTitle(std::string_view name);

// ---- Codecs

// MD5 of the text's bytes, or of the whole stream from its first byte, as 32 lower-case hex
// digits.
std::string StringMD5(std::string_view text);
std::string StreamMD5(MemoryStream const& stream);
std::string StreamMD5(std::span<std::uint8_t const> bytes);

// TBlowFish with Key over the text's bytes, then Base64Encode; DecryptPassword is the inverse
// (Base64Decode, then TBlowFish). Stored folder passwords use the FolderID as key.
std::string EncryptPassword(std::string_view text, std::string_view key);
std::string DecryptPassword(std::string_view text, std::string_view key);

// ---- The seal of a share key

// One value that the seal covers.
struct TQxRegistryValue
{
    std::string_view Name;
    platform::RegistryType Kind;
};

// The share-key values the seal covers, in the order they enter it.
inline constexpr std::array<TQxRegistryValue, 14> SealedShareValues = { {
    { "CanRegister", platform::RegistryType::Integer },
    { "HomePath", platform::RegistryType::String },
    { "Host", platform::RegistryType::String },
    { "LocalHomePath", platform::RegistryType::String },
    { "Name", platform::RegistryType::String },
    { "OverlayIndex", platform::RegistryType::Integer },
    { "Port", platform::RegistryType::Integer },
    { "SearchMask", platform::RegistryType::String },
    { "SecPassiveLogonMethod", platform::RegistryType::Integer },
    { "SecPassivePassword", platform::RegistryType::String },
    { "SecPassiveCertificate", platform::RegistryType::String },
    { "SecActiveLogonMethod", platform::RegistryType::Integer },
    { "SecActivePassword", platform::RegistryType::String },
    { "SecActiveCertificate", platform::RegistryType::String },
} };

// Writes the seal "UpdatedKey" (binary) into Key: the values of SealedShareValues in order
// (a text as its bytes, nothing when missing; an integer as 4 bytes little-endian, 0 when
// missing; binary as its bytes), encrypted with TBlowFish under GetMachineKey(). Writes nothing
// and gives false when a value has another type than the table's, or Key is the root.
bool SignShareKey(platform::RegistryKey& key);

// The seal's key text: this machine's /etc/machine-id, else its host name. Never stored.
std::string GetMachineKey();

// ---- Files and shell

// A regular file that can be opened for reading (closed again at once).
bool CanOpenFile(std::string const& file_name);

// Sets an existing file's last-write time to now; false when it cannot be opened for writing.
bool TouchFile(std::string const& file_name);

// A local date-time as a UTC file time (100 ns units since 1601).
std::uint64_t DateTimeToUTCFileTime(platform::TDateTime time);

// Moves files as the shell does. From holds one or more paths, each ended by a NUL (a text
// without NUL is one path); To is the target, also NUL-ended or not. With one source and a To
// that is not an existing folder, the source becomes To; otherwise each source moves into the
// folder To under its own name. Across file systems the target is written whole before it
// appears (platform::MoveFile). True when every source moved.
bool ShellMoveFile(std::string_view from, std::string_view to);

// Deletes the file or directory Path with everything below it, for good (no wastebasket, no
// questions); a link is deleted, never what it points to. True when nothing is left; a missing
// path counts as deleted. An empty path deletes nothing and gives false.
bool ShellDeleteFile(std::string const& path);

// Opens the file with the user's program for it (xdg-open, no shell); every verb opens.
// True when the opener could be started.
bool ShellExecuteFile(std::string_view verb, std::string const& file_name);

// ---- Pictures

// Requested thumbnail sides are clamped to 1 .. MaxThumbnailSize.
inline constexpr int MaxThumbnailSize = 1024;
inline constexpr int ThumbnailQuality = 90;

// The extension (from the last "." of the file-name part), upper-cased, is one that the
// picture decoders read (platform::ImageFileExtensions).
bool IsImageFile(std::string_view file_name);

// Where a thumbnail fetched in the background for the junction copy CacheFileName is kept:
// outside the junction folders, in the data folder's "thumbnails/pictures", named by the MD5 of
// that path with its extension, so that no file manager, backup or listing of the junction
// folder takes it for the picture itself. The library puts it there; the explorer reads it there.
std::string ThumbnailCopyFileName(std::string const& cache_file_name);

// Writes a JPEG thumbnail (quality 90) of the picture in FileName, fitted into MaxWidth x
// MaxHeight keeping its proportions on white, to a new temporary file (made with mkstemp in
// the private temporary folder, prefix "qx") and sets TempName to it. False, with TempName left
// as it was and no temporary file made, when the file is missing, not a picture by its
// extension or its content, unreadable, or the thumbnail cannot be written. The caller deletes
// the file.
bool MakeThumbnail(std::string const& file_name, int max_width, int max_height, std::string& temp_name);
// The same for a picture read from ReadFrom (a path of a file opened already) whose type is told
// by the name TypeName.
bool MakeThumbnail(
    std::string const& read_from,
    std::string const& type_name,
    int max_width,
    int max_height,
    std::string& temp_name);

} // namespace qx
