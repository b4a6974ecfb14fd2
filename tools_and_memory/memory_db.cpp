#include "tools_and_memory/memory_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <sqlite3.h>

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memory (  key TEXT PRIMARY KEY,  value TEXT,  created_at INTEGER,"
    "  updated_at INTEGER);CREATE TABLE IF NOT EXISTS session_history (  id INTEGER PRIMARY KEY"
    " AUTOINCREMENT,  role TEXT,  content TEXT,  tool_call_id TEXT,  created_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS memory_updated_at ON memory (updated_at);";

// Another program on the same file (a second console) holds its lock for a moment at a time:
// wait for it rather than lose the write.
constexpr int kBusyTimeoutMs = 5000;

// A write-ahead log with synchronous=NORMAL syncs at checkpoints only, not on every insert;
// a crash can lose the latest rows but never corrupts the file. The file stays a plain SQLite 3
// database beside its -wal and -shm companions. A file system that refuses the log (some
// network shares) keeps the default journal: the pragma then simply reports the old mode.
constexpr const char* kConnectionSettings = "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;";

// A change that reaches the journal or the log and is then undone: it fails where no write can
// succeed, which merely opening the file does not show. A new table, so that no trigger or
// constraint of the file's own tables takes part.
constexpr const char* kWriteProbe = "BEGIN IMMEDIATE;CREATE TABLE memorydb_write_probe (x);ROLLBACK;";

constexpr const char* kSetMemory =
    "INSERT INTO memory (key, value, created_at, updated_at) VALUES (?, ?, ?, ?) ON CONFLICT(key)"
    " DO UPDATE SET value=excluded.value,updated_at=excluded.updated_at";
constexpr const char* kGetMemory = "SELECT value FROM memory WHERE key=?";
constexpr const char* kDeleteMemory = "DELETE FROM memory WHERE key=?";
// Whether the column holds the query ?1 as it is written: LIKE would read "%" and "_" in it as
// wildcards and stop at a NUL byte. lower() and instr() work on the whole text and, like LIKE,
// fold only ASCII.
#define HOLDS_QUERY(column) "instr(lower(" column "), lower(?1)) > 0"
constexpr const char* kSearchMemory =
    "SELECT key, value, created_at, updated_at FROM memory"
    " WHERE " HOLDS_QUERY("key") " OR " HOLDS_QUERY("value") " ORDER BY updated_at DESC LIMIT ?2";
constexpr std::int64_t kMemorySearchRows = 50;
constexpr const char* kListMemory =
    "SELECT key, value, created_at, updated_at FROM memory ORDER BY updated_at DESC LIMIT ?";
constexpr std::int64_t kMemoryListRows = 100;
constexpr const char* kAddHistory =
    "INSERT INTO session_history (role, content, tool_call_id, created_at) VALUES (?, ?, ?, ?)";
constexpr const char* kSearchHistory =
    "SELECT role, content FROM session_history WHERE " HOLDS_QUERY("content") " ORDER BY id DESC LIMIT ?2";
#undef HOLDS_QUERY
constexpr const char* kRecentHistory = "SELECT role, content FROM session_history ORDER BY id DESC LIMIT ?";

// A prepared statement borrowed from the connection's cache for one operation: reset and its
// bindings cleared when the operation ends, so the next one starts fresh.
class Statement {
public:
    explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}
    ~Statement() {
        if (statement_ == nullptr) return;
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_;
};

// The text must outlive the statement (static binding). Bound with its length, so that a NUL
// byte in it is stored like any other instead of ending it.
void bindText(const Statement& statement, int index, const std::string& text) {
    sqlite3_bind_text64(statement.get(), index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bindInt(const Statement& statement, int index, std::int64_t value) {
    sqlite3_bind_int64(statement.get(), index, value);
}

std::string columnText(const Statement& statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement.get(), column);
    if (text == nullptr) return std::string();
    const int length = sqlite3_column_bytes(statement.get(), column);  // after the text, as documented
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Why the system refuses to open or create the file at path for reading and writing, or "" when
// nothing on the way refuses it. The database library's own message says only that it could
// not open the file, and its record of the system's error is that of its last try, read-only.
std::string openRefusal(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
        return ::access(path.c_str(), R_OK | W_OK) == 0 ? "" : std::strerror(errno);
    }
    if (errno != ENOENT) return std::strerror(errno);
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string dir = parent.empty() ? "." : parent.string();
    if (::stat(dir.c_str(), &info) != 0) return std::strerror(errno);
    if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<MemoryEntry> readEntries(const Statement& statement) {
    std::vector<MemoryEntry> entries;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        entries.push_back(MemoryEntry{columnText(statement, 0), columnText(statement, 1),
                                      sqlite3_column_int64(statement.get(), 2),
                                      sqlite3_column_int64(statement.get(), 3)});
    }
    return entries;
}

std::vector<std::string> readHistoryLines(const Statement& statement) {
    std::vector<std::string> lines;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        lines.push_back(columnText(statement, 0) + ": " + columnText(statement, 1));
    }
    return lines;
}

}  // namespace

void MemoryDB::ConnectionCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

void MemoryDB::StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

// Prepared on first use and kept for the connection's life. Null when the text does not
// prepare (a missing table); it is tried again next time. Caller holds mutex_.
sqlite3_stmt* MemoryDB::cachedStatement(const char* sql) const {
    auto& cached = statements_[sql];
    if (!cached) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return nullptr;
        }
        cached.reset(raw);
    }
    return cached.get();
}

MemoryDB::MemoryDB(const std::string& path) : path_(path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open(path.c_str(), &raw);
    std::unique_ptr<sqlite3, ConnectionCloser> connection(raw);
    if (rc != SQLITE_OK) {
        last_error_ = raw ? sqlite3_errmsg(raw) : "open failed";
        if (const std::string cause = openRefusal(path); !cause.empty()) last_error_ += ": " + cause;
        write_error_ = last_error_;
        return;  // the handle closes here; the database stays closed
    }
    db_ = std::move(connection);
    open_ = true;
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
    sqlite3_exec(db_.get(), kConnectionSettings, nullptr, nullptr, nullptr);
    if (sqlite3_exec(db_.get(), kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        write_error_ = sqlite3_errmsg(db_.get());
        last_error_ = "schema init failed";  // stays open; statements fail on the missing tables
        return;
    }
    const int probe = sqlite3_exec(db_.get(), kWriteProbe, nullptr, nullptr, nullptr);
    // Another program writing at this moment holds the lock: that says nothing against us.
    if (probe != SQLITE_OK && probe != SQLITE_BUSY) write_error_ = sqlite3_errmsg(db_.get());
    if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// The statements go before the connection they belong to.
MemoryDB::~MemoryDB() { statements_.clear(); }

bool MemoryDB::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string MemoryDB::lastError() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void MemoryDB::recordError() { last_error_ = sqlite3_errmsg(db_.get()); }

bool MemoryDB::setMemory(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    const Statement statement(cachedStatement(kSetMemory));
    if (!statement) {
        recordError();
        return false;
    }
    const std::int64_t time = now();
    bindText(statement, 1, key);
    bindText(statement, 2, value);
    bindInt(statement, 3, time);
    bindInt(statement, 4, time);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        recordError();
        return false;
    }
    return true;
}

bool MemoryDB::getMemory(const std::string& key, std::string& out) const {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    const Statement statement(cachedStatement(kGetMemory));
    if (!statement) return false;
    bindText(statement, 1, key);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return false;
    out = columnText(statement, 0);
    return true;
}

// A delete that fails (a locked or read-only file) must not be reported as done, nor one that
// found nothing to delete.
MemoryDeletion MemoryDB::deleteMemory(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!db_) return MemoryDeletion::Failed;
    const Statement statement(cachedStatement(kDeleteMemory));
    if (!statement) return MemoryDeletion::Failed;
    bindText(statement, 1, key);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        recordError();
        return MemoryDeletion::Failed;
    }
    return sqlite3_changes64(db_.get()) > 0 ? MemoryDeletion::Deleted : MemoryDeletion::NotFound;
}

std::vector<MemoryEntry> MemoryDB::searchMemory(const std::string& query) const {
    if (query.empty()) return {};
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    const Statement statement(cachedStatement(kSearchMemory));
    if (!statement) return {};
    bindText(statement, 1, query);
    bindInt(statement, 2, kMemorySearchRows);
    return readEntries(statement);
}

std::vector<MemoryEntry> MemoryDB::listMemory() const {
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    const Statement statement(cachedStatement(kListMemory));
    if (!statement) return {};
    bindInt(statement, 1, kMemoryListRows);
    return readEntries(statement);
}

// Like a delete, a history row that was not written is reported as such.
bool MemoryDB::addHistory(const std::string& role, const std::string& content, const std::string& toolCallId) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    const Statement statement(cachedStatement(kAddHistory));
    if (!statement) return false;
    bindText(statement, 1, role);
    bindText(statement, 2, content);
    bindText(statement, 3, toolCallId);
    bindInt(statement, 4, now());
    if (sqlite3_step(statement.get()) != SQLITE_DONE) {
        recordError();
        return false;
    }
    return true;
}

std::vector<std::string> MemoryDB::searchHistory(const std::string& query) const {
    if (query.empty()) return {};
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    const Statement statement(cachedStatement(kSearchHistory));
    if (!statement) return {};
    bindText(statement, 1, query);
    bindInt(statement, 2, kHistoryRows);
    return readHistoryLines(statement);
}

std::vector<std::string> MemoryDB::getRecentHistory(std::int32_t limit) const {
    std::lock_guard lock(mutex_);
    if (!db_) return {};
    const Statement statement(cachedStatement(kRecentHistory));
    if (!statement) return {};
    bindInt(statement, 1, limit);
    std::vector<std::string> lines = readHistoryLines(statement);
    std::reverse(lines.begin(), lines.end());  // read newest first, returned oldest first
    return lines;
}
