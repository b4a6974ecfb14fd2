#pragma once
// The program's persistent store: a key-value memory and a log of tool results in one SQLite
// file. One connection, shared by every session.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

struct MemoryEntry {
    std::string key;
    std::string value;
    std::int64_t created_at = 0;  // seconds since the Unix epoch
    std::int64_t updated_at = 0;
};

// As many history rows as session_search shows: the most that searchHistory returns, and the
// number of recent rows that the tool lists.
inline constexpr std::int32_t kHistoryRows = 20;

enum class MemoryDeletion {
    Deleted,
    NotFound,  // no note had the key
    Failed,    // the database refused; lastError() gives the cause
};

// Safe to use from several threads at once. A database that failed to open fails every
// operation quietly (false or an empty list) and keeps the opening error.
class MemoryDB {
public:
    explicit MemoryDB(const std::string& path);  // never throws; see isOpen() and lastError()
    ~MemoryDB();
    MemoryDB(const MemoryDB&) = delete;
    MemoryDB& operator=(const MemoryDB&) = delete;

    bool isOpen() const;
    std::string lastError() const;  // text of the last recorded failure
    // False unless the file could be written when it was opened (a read-only file or directory
    // can leave it readable, or not even that); writeError() then gives the cause. Fixed once
    // the constructor returns.
    bool isWritable() const { return write_error_.empty(); }
    const std::string& writeError() const { return write_error_; }

    // Keys and values are kept whole, NUL bytes included.
    bool setMemory(const std::string& key, const std::string& value);  // insert or update
    bool getMemory(const std::string& key, std::string& out) const;    // out untouched if absent
    MemoryDeletion deleteMemory(const std::string& key);
    // Notes whose key or value holds query as written (ASCII case aside), newest first, max 50.
    std::vector<MemoryEntry> searchMemory(const std::string& query) const;
    std::vector<MemoryEntry> listMemory() const;  // newest, max 100

    bool addHistory(const std::string& role, const std::string& content, const std::string& toolCallId);
    // "role: content" texts. The search finds rows whose content holds query as written (ASCII
    // case aside), newest first, at most kHistoryRows; the recent rows come oldest first.
    std::vector<std::string> searchHistory(const std::string& query) const;
    std::vector<std::string> getRecentHistory(std::int32_t limit) const;

private:
    struct ConnectionCloser {
        void operator()(sqlite3* db) const;
    };

    struct StatementFinalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    void recordError();  // the connection's current message; caller holds mutex_
    sqlite3_stmt* cachedStatement(const char* sql) const;

    mutable std::mutex mutex_;  // one operation and its error capture at a time
    std::unique_ptr<sqlite3, ConnectionCloser> db_;
    // Keyed by the address of the fixed SQL text.
    mutable std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementFinalizer>> statements_;
    std::string path_;
    std::string last_error_;
    std::string write_error_;
    bool open_ = false;
};
