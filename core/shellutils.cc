/*
 * Process-wide helpers: the machine's identity and settings from the registry layer, data, cache
 * and module paths, name and extension handling, MD5 and password codecs, the share-key seal, file
 * operations and JPEG thumbnails. GetGlobalId caches its id per registry file and GetLocalUserName
 * caches per effective user, each behind its own mutex. Cache file names join a GUID-checked
 * folder and machine directory with a cut-down last path component and an MD5 of the request. Most
 * functions turn failures into false or a fallback value; GetGlobalId, GetFileListCacheDir and the
 * cache-name functions throw instead.
 */
#include "core/shellutils.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/crypto.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/identity.h"
#include "platform/image.h"
#include "platform/md5.h"
#include "platform/module.h"
#include "platform/text.h"

namespace qx
{

namespace
{

// The text a failed computer-name query gives (the width of the longest Windows name plus one).
constexpr std::string_view UnknownComputerName = "                ";

// GetMachineKey reads only its first line, with trailing spaces, tabs and carriage returns
// removed.
constexpr std::string_view MachineIdFile = "/etc/machine-id";
// Used for the seal when the machine has neither a machine id nor a host name.
constexpr std::string_view FallbackMachineKey = "VaskFolders";

char ToUpperAscii(char c)
{
    // Only ASCII letters change, so the bytes of UTF-8 characters pass through unchanged.
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
        std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToUpperAscii(x) == ToUpperAscii(y); });
}

// Path with one trailing "/" removed, then one added unless it still ends in "/".
std::string WithOneTrailingSlash(std::string path)
{
    if (!path.empty() && path.back() == '/')
    {
        path.pop_back();
    }
    // For example "/a/b//" loses one slash to "/a/b/", which still ends in "/", so nothing is
    // added.
    return platform::WithTrailingSlash(std::move(path), platform::EmptyPath::IsRoot);
}

// Where the file-name part of a path begins: after the last "/" or "\".
std::size_t FileNameStart(std::string_view name)
{
    // Both separators count because wire paths use "\" and local paths use "/".
    std::size_t const separator = name.find_last_of("/\\");
    return separator == std::string_view::npos ? 0 : separator + 1;
}

// The position of the "." that begins the extension, or npos. A "." that begins the name
// makes a hidden name, not an extension.
std::size_t ExtensionStart(std::string_view name)
{
    std::size_t const start = FileNameStart(name);
    std::size_t const dot = name.rfind('.');
    // "x.tar.gz" gives 5; "dir/.bashrc" gives npos because the dot is the name's first character;
    // "a.b/c" gives npos because the dot lies in a directory part.
    return dot == std::string_view::npos || dot <= start ? std::string_view::npos : dot;
}

std::int32_t ReadMonitorInteger(std::string_view name, std::int32_t fallback)
{
    // The key is opened read-only; a missing key or value gives the fallback.
    auto const key = platform::RegistryKey::OpenReadOnly(MonitorKeyPath);
    if (!key)
    {
        return fallback;
    }
    return key->ReadInteger(name).ValueOr(fallback);
}

// The last component of a wire path (one trailing "\" removed), made safe as part of a file
// name and cut to at most Limit bytes without splitting a UTF-8 character.
std::string SafeLastComponent(std::string_view path_name, std::size_t limit)
{
    if (!path_name.empty() && path_name.back() == '\\')
    {
        path_name.remove_suffix(1);
    }
    std::size_t const separator = path_name.rfind('\\');
    // For example "docs\\sub\\" gives "sub"; a path with no backslash is used whole.
    std::string component(separator == std::string_view::npos ? path_name : path_name.substr(separator + 1));
    std::replace(component.begin(), component.end(), '/', '_');
    std::replace(component.begin(), component.end(), '\0', '_');
    if (component.size() > limit)
    {
        // With limit 5 and "abcdé" (6 bytes, é at 4 and 5), byte 5 is a continuation byte, so the
        // cut backs up to 4 and gives "abcd".
        std::size_t cut = limit;
        // Back up over continuation bytes (10xxxxxx) to the start of the character that would be split.
        while (cut > 0 && (static_cast<unsigned char>(component[cut]) & 0xC0) == 0x80)
        {
            --cut;
        }
        component.resize(cut);
    }
    return component;
}

// A shell path list: paths each ended by NUL; a final path without NUL counts too.
constexpr std::string_view PathListSeparator{ "\0", 1 };

} // namespace

// Thrown by GetGlobalId when no machine id can be read or stored.
EAbort::EAbort()
    : std::runtime_error("Operation aborted")
{
}

// ---- Identity and settings

std::string GetGlobalId()
{
    // The MachineID is process-wide; it is remembered with the registry file it came from.
    struct Cache
    {
        std::mutex Mutex;
        std::string RegistryPath;
        std::string MachineId;
    };
    static Cache cache;

    // The cache is keyed by the current user's registry file, so switching that file makes the id
    // be read again.
    std::string const registry_path = platform::CurrentUserRegistryPath().string();
    // The lock covers the registry read and write, so threads of this process create at most one
    // id.
    std::scoped_lock lock{ cache.Mutex };
    if (!cache.MachineId.empty() && cache.RegistryPath == registry_path)
    {
        return cache.MachineId;
    }

    auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true);
    if (!key)
    {
        throw EAbort();
    }
    std::optional<std::string> machine_id;
    auto const stored = key->ReadString("GlobalId");
    // A stored value is used as it is; any status other than Absent leaves no id, and EAbort is
    // thrown below.
    if (stored.Ok())
    {
        machine_id = stored.Value;
    }
    else if (stored.Status == platform::RegistryStatus::Absent)
    {
        std::string const fresh = platform::NewGuidText();
        if (!fresh.empty())
        {
            // Another process may store its own between our read and this write; whichever
            // was first stands and both use it.
            machine_id = key->CreateStringIfAbsent("GlobalId", fresh);
        }
    }
    if (!machine_id || machine_id->empty())
    {
        throw EAbort();
    }
    // Only a non-empty id is cached, so a failed call is retried on the next one.
    cache.RegistryPath = registry_path;
    cache.MachineId = *machine_id;
    return cache.MachineId;
}

// For callers that must not throw: any failure gives an empty id.
std::string GetGlobalIdOrEmpty()
{
    try
    {
        return GetGlobalId();
    }
    catch (std::exception const&)
    {
        return {};
    }
}

bool IsValidMachineID(std::string_view machine_id)
{
    // Only "UNKNOWN" in any letter case is rejected; every other text passes.
    return !EqualsIgnoringAsciiCase(machine_id, "UNKNOWN");
}

std::string GetLocalUserName()
{
    // Every file list names the user: the user database is asked once per effective user.
    static std::mutex mutex;
    static std::optional<std::pair<uid_t, std::string>> known;
    // Keyed by effective uid, so a changed effective user is looked up again; an empty name is
    // never cached.
    uid_t const user = ::geteuid();
    std::scoped_lock lock{ mutex };
    if (known && known->first == user)
    {
        return known->second;
    }
    std::string name = platform::UserName();
    if (!name.empty())
    {
        known.emplace(user, name);
    }
    return name;
}

std::string GetLocalComputerName()
{
    std::string name = platform::ComputerName();
    if (name.empty())
    {
        return std::string(UnknownComputerName);
    }
    return name;
}

std::int32_t GetGatewayPort()
{
    return ReadMonitorInteger("Port", DefaultGatewayPort);
}

std::int32_t GetMP3ServerPort()
{
    return ReadMonitorInteger("MP3Server Port", DefaultMP3ServerPort);
}

bool GetCollaboration()
{
    // A missing key gives true; an absent value is written as true; a value of the wrong type
    // gives true without being written.
    auto key = platform::RegistryKey::Open(MonitorKeyPath, true);
    if (!key)
    {
        return true;
    }
    auto const value = key->ReadBool("Collaboration");
    if (value.Ok())
    {
        return value.Value;
    }
    if (value.Status == platform::RegistryStatus::Absent)
    {
        key->WriteBool("Collaboration", true);
    }
    return true;
}

void SetCollaboration(bool value)
{
    // When the key cannot be opened, the setting is silently left as it was.
    if (auto key = platform::RegistryKey::Open(MonitorKeyPath, true))
    {
        key->WriteBool("Collaboration", value);
    }
}

// ---- Folders and names

std::string GetJunctionPath(std::string path)
{
    try
    {
        if (path.empty())
        {
            // An empty path takes the default under the data folder and stores it as JunctionPath;
            // on any exception the path is returned as it then stands.
            path = (platform::DataFolder() / JunctionFolderName).string() + "/";
            if (auto key = platform::RegistryKey::Open(platform::ProductKeyPath, true))
            {
                key->WriteString("JunctionPath", path);
            }
        }
        return WithOneTrailingSlash(path);
    }
    catch (std::exception const&)
    {
        return path;
    }
}

std::string GetDataDir(std::string path)
{
    try
    {
        if (path.empty())
        {
            path = platform::DataFolder().string() + "/";
        }
        return WithOneTrailingSlash(path);
    }
    catch (std::exception const&)
    {
        return path;
    }
}

std::string GetFileListCacheDir()
{
    // Throws an io_error system_error when the folder cannot be created, so callers never get a
    // missing directory.
    std::string const folder = GetDataDir() + std::string(FileListCacheFolderName) + "/";
    if (!platform::EnsureFolder(folder))
    {
        throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot create " + folder);
    }
    return folder;
}

namespace
{

// A cache file's name part: "#", the MD5 of the request's wire text exactly as it came (so that
// equal requests meet one file), ".cache".
std::string CacheDigestName(std::string_view machine_id, std::string_view folder_id, std::string_view path_name)
{
    std::string digest_text;
    // The text is folder id, backslash, machine id, then the path with no separator: folder F,
    // machine M and path "a\\" hash "F\\Ma\\".
    digest_text.append(folder_id).append("\\").append(machine_id).append(path_name);
    return "#" + StringMD5(digest_text) + ".cache";
}

} // namespace

std::string GetFileListCacheName(
    std::string_view machine_id,
    std::string_view folder_id,
    std::string_view path_name,
    bool with_dir,
    bool create_dir)
{
    // Both ids must be GUID text before any name is built or directory made.
    if (!platform::IsGuidText(machine_id) || !platform::IsGuidText(folder_id))
    {
        throw std::invalid_argument("Invalid MachineID or FolderID");
    }
    if (!with_dir)
    {
        return CacheDigestName(machine_id, folder_id, path_name);
    }
    std::string const file = GetFileListCacheNameIn(GetFileListCacheDir(), machine_id, folder_id, path_name);
    // The folder part runs up to and including the last "/", i.e. the machine's directory under
    // the folder's.
    std::string const folder = file.substr(0, file.rfind('/') + 1);
    if (create_dir && !platform::EnsureFolder(folder))
    {
        throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot create " + folder);
    }
    return file;
}

std::string GetFileListCacheNameIn(
    std::string_view cache_dir,
    std::string_view machine_id,
    std::string_view folder_id,
    std::string_view path_name)
{
    if (!platform::IsGuidText(machine_id) || !platform::IsGuidText(folder_id))
    {
        throw std::invalid_argument("Invalid MachineID or FolderID");
    }
    std::string const name = CacheDigestName(machine_id, folder_id, path_name);
    std::string file;
    file.append(cache_dir).append(folder_id).append("/").append(machine_id).append("/");
    // The component is cut so that it plus the digest name fits MaxFileNameBytes: a 39-byte name
    // ("#", 32 hex digits, ".cache") under a 255-byte limit leaves 216 bytes.
    return file + SafeLastComponent(path_name, MaxFileNameBytes - name.size()) + name;
}

std::string GetTempDir()
{
    return platform::TemporaryFolder().string() + "/";
}

std::string GetModulePath()
{
    // The address of a static in this module identifies the module file it is loaded from.
    static char const marker = 0;
    return platform::ModuleFilePath(&marker).string();
}

std::string GetModuleDir()
{
    return WithOneTrailingSlash(std::filesystem::path(GetModulePath()).parent_path().string());
}

std::string AddTrailingBackslash(std::string_view text)
{
    std::string result(text);
    // Empty text gives a single backslash.
    if (result.empty() || result.back() != '\\')
    {
        result += '\\';
    }
    return result;
}

std::string WithoutTrailingSlash(std::string path)
{
    // All trailing slashes go except a lone first character, so "///" gives "/" and "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

std::string StripExtension(std::string_view name)
{
    return std::string(name.substr(0, ExtensionStart(name)));
}

std::string ExtractFileTitle(std::string_view name)
{
    // "dir/a.txt" is stripped to "dir/a", then the directory part is dropped, giving "a".
    std::string const stripped = StripExtension(name);
    return stripped.substr(FileNameStart(stripped));
}

// ---- Codecs

std::string StringMD5(std::string_view text)
{
    return platform::Md5Hex(text);
}

std::string StreamMD5(MemoryStream const& stream)
{
    return platform::Md5Hex(std::span<std::uint8_t const>(stream.Bytes()));
}

std::string StreamMD5(std::span<std::uint8_t const> bytes)
{
    return platform::Md5Hex(bytes);
}

std::string EncryptPassword(std::string_view text, std::string_view key)
{
    std::string buffer(text);
    // Blowfish works in place over the text's bytes; Base64 then makes the result text.
    // DecryptPassword undoes these steps in reverse order.
    TBlowFish().Encrypt(key, reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    return Base64Encode(buffer);
}

std::string DecryptPassword(std::string_view text, std::string_view key)
{
    std::string buffer = Base64Decode(text);
    TBlowFish().Decrypt(key, reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    return buffer;
}

// ---- The seal

bool SignShareKey(platform::RegistryKey& key)
{
    // A key without a path gives false and writes nothing.
    if (key.Path().empty())
    {
        return false;
    }
    std::vector<std::uint8_t> seal;
    // Values are joined in SealedShareValues order; a value of the wrong type stops the seal
    // unwritten, and an integer adds four bytes low byte first, so 0x01020304 adds 04 03 02 01.
    for (auto const& [name, kind] : SealedShareValues)
    {
        switch (kind)
        {
        case platform::RegistryType::String:
        case platform::RegistryType::ExpandString:
            {
                auto const value = key.ReadString(name);
                if (value.Status == platform::RegistryStatus::WrongType)
                {
                    return false;
                }
                seal.insert(seal.end(), value.Value.begin(), value.Value.end());
                break;
            }
        case platform::RegistryType::Integer:
            {
                auto const value = key.ReadInteger(name);
                if (value.Status == platform::RegistryStatus::WrongType)
                {
                    return false;
                }
                auto const bits = static_cast<std::uint32_t>(value.ValueOr(0));
                for (int shift = 0; shift < 32; shift += 8)
                {
                    seal.push_back(static_cast<std::uint8_t>(bits >> shift));
                }
                break;
            }
        case platform::RegistryType::Binary:
            {
                auto const value = key.ReadBinary(name);
                if (value.Status == platform::RegistryStatus::WrongType)
                {
                    return false;
                }
                seal.insert(seal.end(), value.Value.begin(), value.Value.end());
                break;
            }
        }
    }
    // Encrypting with the machine key ties the seal to this machine; it is stored as the binary
    // value UpdatedKey.
    TBlowFish().Encrypt(GetMachineKey(), seal);
    return key.WriteBinary("UpdatedKey", seal);
}

std::string GetMachineKey()
{
    std::string id;
    if (std::ifstream file{ std::string(MachineIdFile) }; file)
    {
        std::getline(file, id);
        while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t'))
        {
            id.pop_back();
        }
    }
    if (id.empty())
    {
        id = platform::ComputerName();
    }
    // The order is the machine id file, then the host name, then the fixed key.
    return id.empty() ? std::string(FallbackMachineKey) : id;
}

// ---- Files and shell

bool CanOpenFile(std::string const& file_name)
{
    // An empty name gives false without asking the platform.
    return !file_name.empty() && platform::CanReadFile(file_name);
}

bool TouchFile(std::string const& file_name)
{
    return !file_name.empty() && platform::SetLastWriteTime(file_name, std::chrono::system_clock::now());
}

std::uint64_t DateTimeToUTCFileTime(platform::TDateTime time)
{
    return platform::DateTimeToFileTime(time);
}

bool ShellDeleteFile(std::string const& path)
{
    if (path.empty())
    {
        return false;
    }
    std::error_code error;
    // Files and whole trees are removed; a missing path reports no error and so gives true.
    std::filesystem::remove_all(path, error);
    return !error;
}

bool ShellMoveFile(std::string_view from, std::string_view to)
{
    // Both lists are split on NUL with empty pieces dropped; only the first target is used.
    std::vector<std::string> const sources = platform::SplitText(
        from,
        PathListSeparator,
        platform::EmptyPieces::Dropped);
    std::vector<std::string> const targets = platform::SplitText(to, PathListSeparator, platform::EmptyPieces::Dropped);
    if (sources.empty() || targets.empty())
    {
        return false;
    }
    std::filesystem::path const target = targets.front();
    std::error_code ec;
    // Several sources, or a target that is an existing directory, move each source into it under
    // its own file name; otherwise one source is renamed to the target.
    bool const into_folder = sources.size() > 1 || std::filesystem::is_directory(target, ec);
    bool moved_all = true;
    for (auto const& source : sources)
    {
        std::filesystem::path const path = source;
        std::filesystem::path const destination = into_folder ? target / path.filename() : target;
        if (platform::MoveFile(path, destination))
        {
            moved_all = false;
        }
    }
    return moved_all;
}

bool ShellExecuteFile(std::string_view /*verb*/, std::string const& file_name)
{
    // The verb is ignored; the file is opened with its default program.
    return platform::OpenWithDefaultProgram(file_name);
}

// ---- Pictures

bool IsImageFile(std::string_view file_name)
{
    std::size_t const dot = file_name.rfind('.');
    // Unlike ExtensionStart, a dot that begins the name counts here, so ".jpg" is checked as an
    // extension.
    if (dot == std::string_view::npos || dot < FileNameStart(file_name))
    {
        return false;
    }
    std::string extension(file_name.substr(dot));
    // The extension keeps its dot and is upper-cased, so "a.jpg" is looked up as ".JPG".
    std::transform(extension.begin(), extension.end(), extension.begin(), ToUpperAscii);
    auto const known = platform::ImageFileExtensions();
    return std::find(known.begin(), known.end(), extension) != known.end();
}

std::string ThumbnailCopyFileName(std::string const& cache_file_name)
{
    std::filesystem::path const cache{ cache_file_name };
    std::string const extension = cache.extension().string();
    // The copy is named by the MD5 of the whole cache file name plus its extension, so distinct
    // cache files get distinct copies.
    return (platform::DataFolder() / "thumbnails" / "pictures" / (platform::Md5Hex(cache_file_name) + extension))
        .string();
}

bool MakeThumbnail(std::string const& file_name, int max_width, int max_height, std::string& temp_name)
{
    return MakeThumbnail(file_name, file_name, max_width, max_height, temp_name);
}

bool MakeThumbnail(
    std::string const& read_from,
    std::string const& type_name,
    int max_width,
    int max_height,
    std::string& temp_name)
{
    // Bytes come from read_from while type_name decides the image type by its extension, so a file
    // stored under a cache name can be typed by its original name.
    if (!platform::FileExists(read_from) || !IsImageFile(type_name) || !CanOpenFile(read_from))
    {
        return false;
    }
    // Sizes are clamped to 1 through MaxThumbnailSize, so a width of 0 becomes 1.
    int const width = std::clamp(max_width, 1, MaxThumbnailSize);
    int const height = std::clamp(max_height, 1, MaxThumbnailSize);
    auto const picture = platform::DecodeImageFile(read_from, width, height);
    if (!picture)
    {
        return false;
    }
    platform::RgbImage const thumbnail = platform::FitImage(*picture, width, height);

    std::filesystem::path temporary;
    try
    {
        temporary = platform::MakeTemporaryFile("qx", ".tmp");
    }
    catch (std::exception const&)
    {
        return false;
    }
    if (!platform::WriteJpegFile(thumbnail, temporary, ThumbnailQuality))
    {
        std::error_code ec;
        // A failed write removes the temporary file; temp_name is set only on success, and the
        // caller then owns that file.
        std::filesystem::remove(temporary, ec);
        return false;
    }
    temp_name = temporary.string();
    return true;
}

} // namespace qx
