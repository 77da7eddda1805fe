// The registry kept in SQLite. Two tables hold the tree:
//
//   keys(id, parent, name)           the root is id 1 with no parent and an empty name
//   vals(key, name, type, data)      text as TEXT, 32-bit integers as INTEGER, binary as BLOB
//
// Names use the NOCASE collation, which folds ASCII letters only: lookups, uniqueness and
// ordering ignore ASCII case while the stored spelling stays as created. Key ids come from
// AUTOINCREMENT and are never handed out again, so a key opened before its deletion cannot
// reach a key created later under the same path.
//
// Every write runs in BEGIN IMMEDIATE (or a savepoint inside a group), so two processes never
// write over each other's changes and a busy database is waited for, not failed. A write that
// would store what is already there returns before any transaction starts.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/text.h"

namespace qx::platform
{

namespace
{

constexpr std::int64_t RootId = 1;
constexpr int SchemaVersion = 1;

char const* const Schema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER,
    name TEXT NOT NULL COLLATE NOCASE,
    UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS vals(
    key INTEGER NOT NULL,
    name TEXT NOT NULL COLLATE NOCASE,
    type INTEGER NOT NULL,
    data BLOB,
    PRIMARY KEY(key, name)) WITHOUT ROWID;
INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, '');
PRAGMA user_version = 1;
)sql";

enum class Sql : std::size_t
{
    Begin,
    Commit,
    Rollback,
    Savepoint,
    Release,
    RollbackToSavepoint,
    FindChild,
    InsertKey,
    KeyExists,
    ReadValue,
    WriteValue,
    DeleteValue,
    ValueNames,
    SubkeyNames,
    DeleteTreeValues,
    DeleteTreeKeys,
    Count,
};

// In the order of Sql.
constexpr std::array<char const*, static_cast<std::size_t>(Sql::Count)> SqlText = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SAVEPOINT qx",
    "RELEASE qx",
    "ROLLBACK TO qx",
    "SELECT id, name FROM keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2",
    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data "
    "WHERE type IS NOT excluded.type OR data IS NOT excluded.data",
    "DELETE FROM vals WHERE key = ?1 AND name = ?2",
    "SELECT name FROM vals WHERE key = ?1 ORDER BY name",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM vals WHERE key IN tree",
    "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) "
    "DELETE FROM keys WHERE id IN tree",
};

// One value as stored: text and binary bytes in Bytes, integers in Integer.
struct StoredValue
{
    RegistryType Type = RegistryType::String;
    std::string Bytes;
    std::int32_t Integer = 0;

    bool operator==(StoredValue const&) const = default;
};

// A cached statement in use. Resetting it when it goes out of scope ends the read
// transaction it opened, so the next read sees what other processes committed since.
class Statement
{
public:
    explicit Statement(sqlite3_stmt* stmt)
        : stmt_(stmt)
    {
    }

    ~Statement()
    {
        if (stmt_ != nullptr)
        {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }

    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    bool Valid() const
    {
        return stmt_ != nullptr;
    }

    void Bind(int index, std::int64_t value)
    {
        sqlite3_bind_int64(stmt_, index, value);
    }

    void Bind(int index, std::string_view text)
    {
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }

    void BindBlob(int index, std::string_view bytes)
    {
        // An empty blob is bound as a zero-length blob: a null pointer would bind NULL.
        if (bytes.empty())
        {
            sqlite3_bind_zeroblob(stmt_, index, 0);
        }
        else
        {
            sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
        }
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step()
    {
        return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE;
    }

    bool Run()
    {
        return Step() == SQLITE_DONE;
    }

    std::int64_t Integer(int column) const
    {
        return sqlite3_column_int64(stmt_, column);
    }

    std::string Bytes(int column) const
    {
        // Text is fetched before its length, as SQLite asks.
        auto const* data = static_cast<char const*>(sqlite3_column_blob(stmt_, column));
        int const size = sqlite3_column_bytes(stmt_, column);
        return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
    }

private:
    sqlite3_stmt* stmt_;
};

// SQLite's busy time-out in milliseconds; 0 fails a busy write at once.
int BusyMilliseconds(std::chrono::milliseconds timeout)
{
    return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

// Creates each missing folder of Path with mode 0700, as the XDG base directories ask.
bool MakePrivateDirectories(std::filesystem::path const& path)
{
    std::filesystem::path partial;
    for (auto const& part : path)
    {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
        {
            return false;
        }
    }
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

std::filesystem::path HomeDirectory()
{
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    {
        return home;
    }
    long const size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr)
    {
        return result->pw_dir;
    }
    return {};
}

} // namespace

// One open connection to a registry database. Any thread may use it; the recursive mutex
// is held for one call, or from the start to the end of a RegistryTransaction.
class RegistryStore
{
public:
    struct ResolvedKey
    {
        std::int64_t Id = 0;
        std::string Path;
    };

    explicit RegistryStore(sqlite3* db)
        : db_(db)
    {
    }

    ~RegistryStore()
    {
        for (sqlite3_stmt* stmt : statements_)
        {
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db_);
    }

    RegistryStore(RegistryStore const&) = delete;
    RegistryStore& operator=(RegistryStore const&) = delete;

    static std::shared_ptr<RegistryStore> Open(std::filesystem::path const& path)
    {
        if (path.empty() || !MakePrivateDirectories(path.parent_path()))
        {
            return nullptr;
        }
        sqlite3* db = nullptr;
        int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
        int const rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
        // The store owns the handle from here on, also when opening failed.
        auto store = std::make_shared<RegistryStore>(db);
        if (rc != SQLITE_OK || !store->Prepare())
        {
            return nullptr;
        }
        return store;
    }

    void SetBusyTimeout(std::chrono::milliseconds timeout)
    {
        std::scoped_lock lock{ mutex_ };
        sqlite3_busy_timeout(db_, BusyMilliseconds(timeout));
    }

    bool SyncsEveryCommit()
    {
        std::scoped_lock lock{ mutex_ };
        constexpr int SynchronousFull = 2;
        int value = 0;
        return PragmaValue("PRAGMA synchronous", value) == SQLITE_OK && value >= SynchronousFull;
    }

    // Follows Path from the key From, creating missing keys when Create is set.
    std::optional<ResolvedKey> Resolve(std::int64_t from, std::string_view path, bool create)
    {
        std::scoped_lock lock{ mutex_ };
        std::vector<std::string> const parts = SplitText(path, "\\", EmptyPieces::Dropped);
        if (auto found = Walk(from, parts, false))
        {
            return found;
        }
        if (!create)
        {
            return std::nullopt;
        }
        std::optional<ResolvedKey> created;
        Write(
            [&]
            {
                created = Walk(from, parts, true);
                return created.has_value();
            });
        return created;
    }

    bool KeyExists(std::int64_t key)
    {
        std::scoped_lock lock{ mutex_ };
        Statement query = Use(Sql::KeyExists);
        query.Bind(1, key);
        return query.Step() == SQLITE_ROW;
    }

    std::optional<StoredValue> ReadValue(std::int64_t key, std::string_view name)
    {
        std::scoped_lock lock{ mutex_ };
        Statement query = Use(Sql::ReadValue);
        query.Bind(1, key);
        query.Bind(2, name);
        if (query.Step() != SQLITE_ROW)
        {
            return std::nullopt;
        }
        StoredValue value;
        switch (query.Integer(0))
        {
        case static_cast<int>(RegistryType::String):
        case static_cast<int>(RegistryType::ExpandString):
        case static_cast<int>(RegistryType::Binary):
            value.Type = static_cast<RegistryType>(query.Integer(0));
            value.Bytes = query.Bytes(1);
            break;
        case static_cast<int>(RegistryType::Integer):
            value.Type = RegistryType::Integer;
            value.Integer = static_cast<std::int32_t>(query.Integer(1));
            break;
        default:
            // A type this system does not write: present, but never the type asked for.
            value.Type = static_cast<RegistryType>(query.Integer(0));
            break;
        }
        return value;
    }

    bool WriteValue(std::int64_t key, std::string_view name, StoredValue const& value)
    {
        std::scoped_lock lock{ mutex_ };
        // A key's values go in the same transaction as the key, so a value found means a live key.
        if (ReadValue(key, name) == value)
        {
            return true;
        }
        return Write([&] { return KeyExists(key) && Store(key, name, value); });
    }

    std::optional<std::string> CreateStringIfAbsent(std::int64_t key, std::string_view name, std::string_view text)
    {
        std::scoped_lock lock{ mutex_ };
        auto const standing = [](std::optional<StoredValue> const& found) -> std::optional<std::string>
        {
            if (found->Type == RegistryType::String || found->Type == RegistryType::ExpandString)
            {
                return found->Bytes;
            }
            return std::nullopt;
        };
        if (auto found = ReadValue(key, name))
        {
            return standing(found);
        }
        std::optional<std::string> result;
        Write(
            [&]
            {
                if (!KeyExists(key))
                {
                    return false;
                }
                if (auto found = ReadValue(key, name))
                {
                    result = standing(found);
                    return true;
                }
                if (!Store(key, name, StoredValue{ RegistryType::String, std::string(text), 0 }))
                {
                    return false;
                }
                result = std::string(text);
                return true;
            });
        return result;
    }

    bool DeleteValue(std::int64_t key, std::string_view name)
    {
        std::scoped_lock lock{ mutex_ };
        if (!ReadValue(key, name))
        {
            return false;
        }
        return Write(
            [&]
            {
                Statement statement = Use(Sql::DeleteValue);
                statement.Bind(1, key);
                statement.Bind(2, name);
                return statement.Run() && sqlite3_changes(db_) > 0;
            });
    }

    bool DeleteTree(std::int64_t from, std::string_view relative_path)
    {
        std::scoped_lock lock{ mutex_ };
        std::vector<std::string> const parts = SplitText(relative_path, "\\", EmptyPieces::Dropped);
        if (parts.empty() || !Walk(from, parts, false))
        {
            return false;
        }
        return Write(
            [&]
            {
                // Looked up again inside the transaction: another process may have changed the tree.
                auto const found = Walk(from, parts, false);
                if (!found)
                {
                    return false;
                }
                Statement values = Use(Sql::DeleteTreeValues);
                values.Bind(1, found->Id);
                Statement keys = Use(Sql::DeleteTreeKeys);
                keys.Bind(1, found->Id);
                return values.Run() && keys.Run();
            });
    }

    std::vector<std::string> Names(bool subkeys, std::int64_t key)
    {
        std::scoped_lock lock{ mutex_ };
        Statement query = Use(subkeys ? Sql::SubkeyNames : Sql::ValueNames);
        query.Bind(1, key);
        std::vector<std::string> names;
        while (query.Step() == SQLITE_ROW)
        {
            names.push_back(query.Bytes(0));
        }
        return names;
    }

    // A group holds the mutex from BeginGroup to EndGroup, so writes of other threads wait
    // for it instead of slipping into it. A group that could not begin fails every write in it.
    void BeginGroup()
    {
        mutex_.lock();
        bool const begun = depth_ == 0 ? Use(Sql::Begin).Run() : Use(Sql::Savepoint).Run();
        ++depth_;
        failed_ = failed_ || !begun;
    }

    bool EndGroup(bool commit)
    {
        --depth_;
        bool const ok = End(commit && !failed_);
        if (depth_ == 0)
        {
            failed_ = false;
        }
        mutex_.unlock();
        return ok && commit;
    }

private:
    bool Prepare()
    {
        if (db_ == nullptr || sqlite3_busy_timeout(db_, BusyMilliseconds(RegistryBusyTimeout)) != SQLITE_OK)
        {
            return false;
        }
        // Processes that set up a new database at the same moment can meet in a lock upgrade
        // that SQLite reports as busy at once instead of waiting, so the set-up is retried.
        auto const deadline = std::chrono::steady_clock::now() + RegistryBusyTimeout;
        int rc = SetUp();
        while (rc == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            rc = SetUp();
        }
        if (rc != SQLITE_OK)
        {
            return false;
        }
        for (std::size_t i = 0; i < SqlText.size(); ++i)
        {
            if (sqlite3_prepare_v3(db_, SqlText[i], -1, SQLITE_PREPARE_PERSISTENT, &statements_[i], nullptr) !=
                SQLITE_OK)
            {
                return false;
            }
        }
        return true;
    }

    // Write-ahead logging, a sync at every commit, and the tables; an SQLite result code.
    int SetUp()
    {
        int rc = Exec("PRAGMA journal_mode = WAL");
        // WAL's usual NORMAL may lose the last commits on a power loss; a setting the user was
        // told is saved must stay saved.
        if (rc == SQLITE_OK)
        {
            rc = Exec("PRAGMA synchronous = FULL");
        }
        int version = 0;
        if (rc != SQLITE_OK || (rc = UserVersion(version)) != SQLITE_OK || version == SchemaVersion)
        {
            return rc;
        }
        // Checked again under the write lock: another process may have created it meanwhile.
        if ((rc = Exec("BEGIN IMMEDIATE")) != SQLITE_OK)
        {
            return rc;
        }
        if ((rc = UserVersion(version)) == SQLITE_OK && version != SchemaVersion)
        {
            // A database of a later format is left alone.
            rc = version == 0 ? Exec(Schema) : SQLITE_ERROR;
        }
        if (rc == SQLITE_OK)
        {
            rc = Exec("COMMIT");
        }
        if (rc != SQLITE_OK && sqlite3_get_autocommit(db_) == 0)
        {
            Exec("ROLLBACK");
        }
        return rc;
    }

    int Exec(char const* sql)
    {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    }

    int UserVersion(int& version)
    {
        return PragmaValue("PRAGMA user_version", version);
    }

    int PragmaValue(char const* sql, int& value)
    {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
        {
            value = sqlite3_column_int(stmt, 0);
            rc = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        return rc;
    }

    Statement Use(Sql sql)
    {
        return Statement(statements_[static_cast<std::size_t>(sql)]);
    }

    // Runs Body as one write: a transaction of its own, or a savepoint inside a group.
    template<typename Body>
    bool Write(Body&& body)
    {
        std::scoped_lock lock{ mutex_ };
        if (failed_ || !(depth_ == 0 ? Use(Sql::Begin).Run() : Use(Sql::Savepoint).Run()))
        {
            return false;
        }
        bool ok = false;
        try
        {
            ok = body();
        }
        catch (...)
        {
            End(false);
            throw;
        }
        return End(ok);
    }

    // Ends the innermost transaction or savepoint, keeping its changes when Keep is set.
    bool End(bool keep)
    {
        if (depth_ > 0)
        {
            bool const ok = keep || Use(Sql::RollbackToSavepoint).Run();
            return Use(Sql::Release).Run() && ok && keep;
        }
        if (keep && Use(Sql::Commit).Run())
        {
            return true;
        }
        if (sqlite3_get_autocommit(db_) == 0)
        {
            Use(Sql::Rollback).Run();
        }
        return false;
    }

    std::optional<ResolvedKey> Walk(std::int64_t from, std::vector<std::string> const& parts, bool create)
    {
        if (from != RootId && !KeyExists(from))
        {
            return std::nullopt;
        }
        ResolvedKey key{ from, {} };
        for (std::string_view const part : parts)
        {
            Statement find = Use(Sql::FindChild);
            find.Bind(1, key.Id);
            find.Bind(2, part);
            std::string spelling;
            if (find.Step() == SQLITE_ROW)
            {
                key.Id = find.Integer(0);
                spelling = find.Bytes(1);
            }
            else if (create)
            {
                Statement insert = Use(Sql::InsertKey);
                insert.Bind(1, key.Id);
                insert.Bind(2, part);
                if (!insert.Run())
                {
                    return std::nullopt;
                }
                key.Id = sqlite3_last_insert_rowid(db_);
                spelling = part;
            }
            else
            {
                return std::nullopt;
            }
            key.Path += key.Path.empty() ? "" : "\\";
            key.Path += spelling;
        }
        return key;
    }

    bool Store(std::int64_t key, std::string_view name, StoredValue const& value)
    {
        Statement statement = Use(Sql::WriteValue);
        statement.Bind(1, key);
        statement.Bind(2, name);
        statement.Bind(3, static_cast<std::int64_t>(value.Type));
        switch (value.Type)
        {
        case RegistryType::Integer:
            statement.Bind(4, static_cast<std::int64_t>(value.Integer));
            break;
        case RegistryType::Binary:
            statement.BindBlob(4, value.Bytes);
            break;
        default:
            statement.Bind(4, std::string_view(value.Bytes));
            break;
        }
        return statement.Run();
    }

    sqlite3* db_;
    std::array<sqlite3_stmt*, SqlText.size()> statements_{};
    std::recursive_mutex mutex_;
    int depth_ = 0; // open groups
    bool failed_ = false; // a group could not begin: its writes fail and it rolls back
};

// --- RegistryKey

RegistryKey::RegistryKey(std::shared_ptr<RegistryStore> store, std::int64_t id, std::string path, bool read_only)
    : store_(std::move(store))
    , id_(id)
    , path_(std::move(path))
    , read_only_(read_only)
{
}

std::optional<RegistryKey> RegistryKey::Open(std::string_view path, bool create)
{
    return Open(CurrentUserRegistry(), path, create);
}

std::optional<RegistryKey> RegistryKey::OpenReadOnly(std::string_view path)
{
    return Open(CurrentUserRegistry(), path, false, true);
}

std::optional<RegistryKey> RegistryKey::Open(
    std::shared_ptr<RegistryStore> store,
    std::string_view path,
    bool create,
    bool read_only)
{
    if (store == nullptr)
    {
        return std::nullopt;
    }
    auto resolved = store->Resolve(RootId, path, create && !read_only);
    if (!resolved)
    {
        return std::nullopt;
    }
    return RegistryKey(std::move(store), resolved->Id, std::move(resolved->Path), read_only);
}

RegistryValue<std::string> RegistryKey::ReadString(std::string_view name) const
{
    auto const found = store_->ReadValue(id_, name);
    if (!found)
    {
        return {};
    }
    if (found->Type != RegistryType::String && found->Type != RegistryType::ExpandString)
    {
        return { RegistryStatus::WrongType, {} };
    }
    return { RegistryStatus::Ok, found->Bytes };
}

RegistryValue<std::int32_t> RegistryKey::ReadInteger(std::string_view name) const
{
    auto const found = store_->ReadValue(id_, name);
    if (!found)
    {
        return {};
    }
    if (found->Type != RegistryType::Integer)
    {
        return { RegistryStatus::WrongType, 0 };
    }
    return { RegistryStatus::Ok, found->Integer };
}

RegistryValue<bool> RegistryKey::ReadBool(std::string_view name) const
{
    auto const found = ReadInteger(name);
    return { found.Status, found.Value != 0 };
}

RegistryValue<std::vector<std::uint8_t>> RegistryKey::ReadBinary(std::string_view name) const
{
    auto const found = store_->ReadValue(id_, name);
    if (!found)
    {
        return {};
    }
    if (found->Type != RegistryType::Binary)
    {
        return { RegistryStatus::WrongType, {} };
    }
    return { RegistryStatus::Ok, std::vector<std::uint8_t>(found->Bytes.begin(), found->Bytes.end()) };
}

std::optional<RegistryType> RegistryKey::ValueType(std::string_view name) const
{
    auto const found = store_->ReadValue(id_, name);
    return found ? std::optional<RegistryType>(found->Type) : std::nullopt;
}

bool RegistryKey::ValueExists(std::string_view name) const
{
    return store_->ReadValue(id_, name).has_value();
}

bool RegistryKey::WriteString(std::string_view name, std::string_view value)
{
    return !read_only_ && store_->WriteValue(id_, name, { RegistryType::String, std::string(value), 0 });
}

bool RegistryKey::WriteExpandString(std::string_view name, std::string_view value)
{
    return !read_only_ && store_->WriteValue(id_, name, { RegistryType::ExpandString, std::string(value), 0 });
}

bool RegistryKey::WriteInteger(std::string_view name, std::int32_t value)
{
    return !read_only_ && store_->WriteValue(id_, name, { RegistryType::Integer, {}, value });
}

bool RegistryKey::WriteBool(std::string_view name, bool value)
{
    return WriteInteger(name, value ? 1 : 0);
}

bool RegistryKey::WriteBinary(std::string_view name, std::vector<std::uint8_t> const& value)
{
    return !read_only_ &&
        store_->WriteValue(id_, name, { RegistryType::Binary, std::string(value.begin(), value.end()), 0 });
}

std::optional<std::string> RegistryKey::CreateStringIfAbsent(std::string_view name, std::string_view value)
{
    if (read_only_)
    {
        return std::nullopt;
    }
    return store_->CreateStringIfAbsent(id_, name, value);
}

bool RegistryKey::DeleteValue(std::string_view name)
{
    return !read_only_ && store_->DeleteValue(id_, name);
}

std::vector<std::string> RegistryKey::ValueNames() const
{
    return store_->Names(false, id_);
}

std::vector<std::string> RegistryKey::SubkeyNames() const
{
    return store_->Names(true, id_);
}

bool RegistryKey::SubkeyExists(std::string_view relative_path) const
{
    return store_->Resolve(id_, relative_path, false).has_value();
}

bool RegistryKey::DeleteSubkey(std::string_view relative_path)
{
    return !read_only_ && store_->DeleteTree(id_, relative_path);
}

bool RegistryKey::Exists() const
{
    return store_->KeyExists(id_);
}

// --- RegistryTransaction

RegistryTransaction::RegistryTransaction(RegistryStore& store)
    : store_(store)
    , active_(true)
{
    store_.BeginGroup();
}

RegistryTransaction::~RegistryTransaction()
{
    if (active_)
    {
        store_.EndGroup(false);
    }
}

bool RegistryTransaction::Commit()
{
    if (!active_)
    {
        return false;
    }
    active_ = false;
    return store_.EndGroup(true);
}

// --- Stores

std::filesystem::path CurrentUserRegistryPath()
{
    std::filesystem::path config;
    // The XDG base directories ignore a relative path.
    if (char const* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    {
        config = xdg;
    }
    else
    {
        std::filesystem::path const home = HomeDirectory();
        if (home.empty())
        {
            return {};
        }
        config = home / ".config";
    }
    return config / "vaskfolders" / "registry.db";
}

std::shared_ptr<RegistryStore> CurrentUserRegistry()
{
    // The store of the current path stays open for the life of the process. Stores of earlier
    // paths (tests change HOME) are kept only while someone still holds them.
    static std::mutex mutex;
    static std::shared_ptr<RegistryStore> current;
    static std::filesystem::path current_path;
    static std::map<std::filesystem::path, std::weak_ptr<RegistryStore>> earlier;

    std::filesystem::path const path = CurrentUserRegistryPath();
    std::scoped_lock lock{ mutex };
    if (current != nullptr && path == current_path)
    {
        return current;
    }
    std::erase_if(earlier, [](auto const& entry) { return entry.second.expired(); });
    std::shared_ptr<RegistryStore> store;
    if (auto const found = earlier.find(path); found != earlier.end())
    {
        store = found->second.lock();
        earlier.erase(found);
    }
    if (store == nullptr)
    {
        store = OpenRegistryStore(path);
        if (store == nullptr)
        {
            return nullptr;
        }
    }
    if (current != nullptr)
    {
        earlier[current_path] = current;
    }
    current = store;
    current_path = path;
    return store;
}

std::shared_ptr<RegistryStore> OpenRegistryStore(std::filesystem::path const& path)
{
    return RegistryStore::Open(path);
}

void SetBusyTimeout(RegistryStore& store, std::chrono::milliseconds timeout)
{
    store.SetBusyTimeout(timeout);
}

bool SyncsEveryCommit(RegistryStore& store)
{
    return store.SyncsEveryCommit();
}

} // namespace qx::platform
