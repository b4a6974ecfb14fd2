// Times MemoryDB's history insert on disk against two plain SQLite connections with the same
// schema, all in the same run: one that never syncs (write-ahead log with synchronous=OFF, the
// reference), and one with SQLite's default settings (rollback journal, a sync on every commit)
// that prepares the statement for every call. Then listMemory at 100,000 rows with and without
// the index on updated_at.
// Usage: memory_db_bench [inserts] [directory, default the system's temporary directory]

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "tools_and_memory/memory_db.h"

namespace fs = std::filesystem;

namespace {

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS session_history (id INTEGER PRIMARY KEY AUTOINCREMENT, role TEXT,"
    " content TEXT, tool_call_id TEXT, created_at INTEGER);"
    "CREATE TABLE IF NOT EXISTS memory (key TEXT PRIMARY KEY, value TEXT, created_at INTEGER, updated_at INTEGER);";
constexpr const char* kInsert =
    "INSERT INTO session_history (role, content, tool_call_id, created_at) VALUES (?, ?, ?, ?)";

Connection openRaw(const std::string& path, const char* settings) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    Connection db(raw, sqlite3_close);
    sqlite3_exec(db.get(), settings, nullptr, nullptr, nullptr);
    sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
    return db;
}

// One insert on a plain connection: prepared, bound, stepped and finalized per call.
void rawInsert(sqlite3* db, const std::string& content, int i) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &statement, nullptr);
    const std::string id = "call_" + std::to_string(i);
    sqlite3_bind_text(statement, 1, "tool", -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 3, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(statement, 4, i);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
}

double millisecondsPer(int count, const std::function<void(int)>& insert) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) insert(i);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / count;
}

void removeDatabase(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

}  // namespace

int main(int argc, char** argv) {
    const int inserts = argc > 1 ? std::atoi(argv[1]) : 300;
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const std::string content(2000, 'r');  // a tool result of typical size

    const std::string referencePath = (dir / "qvl-bench-reference.db").string();
    const std::string beforePath = (dir / "qvl-bench-before.db").string();
    const std::string afterPath = (dir / "qvl-bench-after.db").string();
    for (const std::string& path : {referencePath, beforePath, afterPath}) removeDatabase(path);

    double reference = 0;
    double before = 0;
    double after = 0;
    {
        Connection db = openRaw(referencePath, "PRAGMA journal_mode=WAL;PRAGMA synchronous=OFF;");
        reference = millisecondsPer(inserts, [&](int i) { rawInsert(db.get(), content, i); });
    }
    {
        Connection db = openRaw(beforePath, "");
        before = millisecondsPer(inserts, [&](int i) { rawInsert(db.get(), content, i); });
    }
    {
        MemoryDB db(afterPath);
        after = millisecondsPer(inserts, [&](int i) { db.addHistory("tool", content, "call_" + std::to_string(i)); });
    }
    std::cout << "history insert in " << dir.string() << ": fsync-free reference " << reference << " ms; MemoryDB "
              << after << " ms (ratio " << after / reference << "); before " << before << " ms (ratio "
              << before / reference << "); before/after " << before / after << "\n";

    // listMemory at 100,000 rows, with the index and with it dropped.
    {
        MemoryDB db(afterPath);
        Connection raw = openRaw(afterPath, "");
        sqlite3_exec(raw.get(), "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(raw.get(), "INSERT INTO memory VALUES (?, 'v', ?, ?)", -1, &statement, nullptr);
        for (int i = 0; i < 100000; ++i) {
            const std::string key = "key" + std::to_string(i);
            sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(statement, 2, i);
            sqlite3_bind_int64(statement, 3, (i * 7919) % 100000);
            sqlite3_step(statement);
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        sqlite3_exec(raw.get(), "COMMIT", nullptr, nullptr, nullptr);
        const auto timeList = [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) db.listMemory();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 20;
        };
        const double indexed = timeList();
        // The kept statement is prepared again by SQLite once the schema has changed.
        sqlite3_exec(raw.get(), "DROP INDEX memory_updated_at", nullptr, nullptr, nullptr);
        const double scanned = timeList();
        std::cout << "listMemory at 100000 rows: " << indexed << " ms with the index, " << scanned
                  << " ms without (ratio " << indexed / scanned << ")\n";
    }
    for (const std::string& path : {referencePath, beforePath, afterPath}) removeDatabase(path);
    return 0;
}
