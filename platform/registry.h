// The current user's registry: a tree of keys holding typed values, kept in one SQLite
// database per user. Key paths use "\" as separator; key and value names compare ignoring
// ASCII case and keep the spelling they were created with.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::platform
{

// The value types, numbered as the Windows registry numbers them.
enum class RegistryType : int
{
    String = 1, // REG_SZ
    ExpandString = 2, // REG_EXPAND_SZ
    Binary = 3, // REG_BINARY
    Integer = 4, // REG_DWORD
};

// A typed read tells an absent value apart from one present with another type.
enum class RegistryStatus
{
    Ok,
    Absent,
    WrongType,
};

template<typename T>
struct RegistryValue
{
    RegistryStatus Status = RegistryStatus::Absent;
    T Value{};

    bool Ok() const
    {
        return Status == RegistryStatus::Ok;
    }

    T ValueOr(T fallback) const
    {
        return Ok() ? Value : fallback;
    }
};

class RegistryStore;

// One opened key. Cheap to create: every routine of the system opens its own.
// A key of a read-only open refuses writes; every read sees what any process committed before it.
class RegistryKey
{
public:
    // The key at Path below the root of the current user's registry; "\\" counts as one
    // separator and a leading or trailing "\" is ignored. Fails (nullopt) when the key is
    // absent and Create is false, or when the store cannot be opened.
    static std::optional<RegistryKey> Open(std::string_view path, bool create);
    static std::optional<RegistryKey> OpenReadOnly(std::string_view path);

    // The same on an explicit store (tests, tools).
    static std::optional<RegistryKey> Open(
        std::shared_ptr<RegistryStore> store,
        std::string_view path,
        bool create,
        bool read_only = false);

    // The key's path as it was spelled when each of its parts was created.
    std::string const& Path() const
    {
        return path_;
    }

    RegistryValue<std::string> ReadString(std::string_view name) const; // String or ExpandString
    RegistryValue<std::int32_t> ReadInteger(std::string_view name) const;
    RegistryValue<bool> ReadBool(std::string_view name) const; // Integer, true when not 0
    RegistryValue<std::vector<std::uint8_t>> ReadBinary(std::string_view name) const;
    std::optional<RegistryType> ValueType(std::string_view name) const;
    bool ValueExists(std::string_view name) const;

    // Writes return false on failure (read-only key, key deleted meanwhile, store error).
    // A write that changes nothing leaves the database file untouched.
    bool WriteString(std::string_view name, std::string_view value);
    bool WriteExpandString(std::string_view name, std::string_view value);
    bool WriteInteger(std::string_view name, std::int32_t value);
    bool WriteBool(std::string_view name, bool value);
    bool WriteBinary(std::string_view name, std::vector<std::uint8_t> const& value);

    // Atomically writes Value unless a value of that name exists; returns the value that
    // stands afterwards (the one found, or Value), nullopt on failure or when the existing
    // value is not a string.
    std::optional<std::string> CreateStringIfAbsent(std::string_view name, std::string_view value);

    bool DeleteValue(std::string_view name);

    // Names sorted ignoring case, in the spelling they were created with.
    std::vector<std::string> ValueNames() const;
    std::vector<std::string> SubkeyNames() const;

    bool SubkeyExists(std::string_view relative_path) const;
    // Deletes the subkey with every key and value below it.
    bool DeleteSubkey(std::string_view relative_path);

    bool Exists() const;

    RegistryStore& Store() const
    {
        return *store_;
    }

private:
    RegistryKey(std::shared_ptr<RegistryStore> store, std::int64_t id, std::string path, bool read_only);

    std::shared_ptr<RegistryStore> store_;
    std::int64_t id_ = 0;
    std::string path_;
    bool read_only_ = false;
};

// Runs a group of writes on one store as one transaction: all of them or none. It holds the
// store from construction to Commit or destruction, so calls from other threads wait for it;
// create, use and end it on one thread. Groups nest.
class RegistryTransaction
{
public:
    explicit RegistryTransaction(RegistryStore& store);
    ~RegistryTransaction(); // rolls back unless committed

    RegistryTransaction(RegistryTransaction const&) = delete;
    RegistryTransaction& operator=(RegistryTransaction const&) = delete;

    bool Commit();

private:
    RegistryStore& store_;
    bool active_ = false;
};

// The database file of the current user's registry:
// ${XDG_CONFIG_HOME:-$HOME/.config}/vaskfolders/registry.db
std::filesystem::path CurrentUserRegistryPath();

// The store of the current user, opened once per process and path and kept open
// (the path follows HOME and XDG_CONFIG_HOME as they are at the call). Null when the
// database cannot be opened.
std::shared_ptr<RegistryStore> CurrentUserRegistry();

// A store on an explicit database file, opened anew.
std::shared_ptr<RegistryStore> OpenRegistryStore(std::filesystem::path const& path);

// How long a write waits for another connection's write lock before it fails (and how long a new
// database's set-up is retried when several processes make it at once).
inline constexpr std::chrono::milliseconds RegistryBusyTimeout{ 5000 };

// Sets how long the store's writes wait for a busy database from now on; tests shorten it for a
// write that is meant to fail.
void SetBusyTimeout(RegistryStore& store, std::chrono::milliseconds timeout);

// Whether each commit of the store reaches the disk before the write returns (SQLite's
// synchronous=FULL), so that a saved setting survives a crash or a power loss.
bool SyncsEveryCommit(RegistryStore& store);

// The product key below which every setting of the system lives.
inline constexpr std::string_view ProductKeyPath = "SOFTWARE\\Harlund\\VaskFolders";

} // namespace qx::platform
