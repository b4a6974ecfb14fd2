/*
 * Runs MemoryDB against real files in a scratch directory. The tests cover setting, reading and
 * deleting notes, literal text search, row limits, session history and text that holds NUL bytes.
 * They also cover how opening and writing failures are reported through lastError and writeError.
 * execRaw opens a separate sqlite connection to the same file to shape it beforehand, for example
 * with triggers, constraints or WAL mode. The last tests write from eight threads on one MemoryDB
 * and from two forked processes on one file, then count every row.
 */
#include "tools_and_memory/memory_db.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

class MemoryDBTest : public testing::Test {
protected:
    // A second connection of the test's own, for what the class does not offer.
    void execRaw(const std::string& sql) const {
        // A separate connection, closed by the unique_ptr deleter, so its locks are released
        // before the next MemoryDB call.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }

    ScratchDir scratch_;
    const std::string dir_ = scratch_.path();
    // The file is not created here; the first MemoryDB built on path_ makes it.
    const std::string path_ = scratch_ / "memory.db";
};

// A set ignores row order, so results can be compared whatever order the query returns them in.
std::set<std::string> keysOf(const std::vector<MemoryEntry>& entries) {
    std::set<std::string> keys;
    for (const auto& e : entries) keys.insert(e.key);
    return keys;
}

TEST_F(MemoryDBTest, SetGetDelete) {
    MemoryDB db(path_);
    ASSERT_TRUE(db.isOpen());
    EXPECT_EQ(db.lastError(), "");

    // A miss must leave the output argument as it was.
    std::string out = "untouched";
    EXPECT_FALSE(db.getMemory("k", out));
    EXPECT_EQ(out, "untouched");

    ASSERT_TRUE(db.setMemory("k", "v1"));
    // Backdating both timestamps shows that the next set keeps created_at at 1000 and moves only
    // updated_at.
    execRaw("UPDATE memory SET created_at=1000, updated_at=1000 WHERE key='k'");
    ASSERT_TRUE(db.setMemory("k", "v2"));
    ASSERT_TRUE(db.getMemory("k", out));
    EXPECT_EQ(out, "v2");
    const auto entries = db.listMemory();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].created_at, 1000);
    EXPECT_GT(entries[0].updated_at, 1000);

    // Deleting twice, or deleting a key never stored, gives NotFound rather than Failed.
    EXPECT_EQ(db.deleteMemory("k"), MemoryDeletion::Deleted);
    EXPECT_FALSE(db.getMemory("k", out));
    EXPECT_EQ(db.deleteMemory("k"), MemoryDeletion::NotFound);
    EXPECT_EQ(db.deleteMemory("never-there"), MemoryDeletion::NotFound);
}

// The query is text to find, not a pattern: "%", "_" and a backslash stand for themselves.
TEST_F(MemoryDBTest, SearchMemoryFindsTheQueryAsWritten) {
    MemoryDB db(path_);
    ASSERT_TRUE(db.setMemory("abc", "alpha"));
    ASSERT_TRUE(db.setMemory("xyz", "it's here"));
    ASSERT_TRUE(db.setMemory("pct", "100% sure"));
    ASSERT_TRUE(db.setMemory("snake_case", "C:\\dir"));
    // clang-format off
    const std::pair<std::string, std::set<std::string>> cases[] = {
        {"ABC", {"abc"}},                // ASCII case is ignored
        {"ALPH", {"abc"}},               // values are searched too
        {"'", {"xyz"}},
        {"%", {"pct"}},
        {"_", {"snake_case"}},
        {"a_c", {}},                     // no wildcard: abc does not match
        {"e_c", {"snake_case"}},
        {"\\", {"snake_case"}},
        {"%' OR 1=1", {}},
        {"'; DROP TABLE memory; --", {}},
        {"", {}},                        // an empty query lists nothing
    };
    // clang-format on
    for (const auto& [query, keys] : cases) {
        // Each search result is turned into its set of keys; for example, "e_c" finds only
        // "snake_case", because the underscore is matched as a literal character.
        EXPECT_EQ(keysOf(db.searchMemory(query)), keys) << query;
    }
    EXPECT_EQ(db.listMemory().size(), 4u);
}

TEST_F(MemoryDBTest, SearchAndListStopAtTheirRowLimits) {
    MemoryDB db(path_);
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(db.setMemory("note " + std::to_string(i), "v"));
    // All 101 keys match "note", but search returns 50 rows and list returns 100.
    EXPECT_EQ(db.searchMemory("note").size(), 50u);
    EXPECT_EQ(db.listMemory().size(), 100u);
}

TEST_F(MemoryDBTest, HistoryOrderAndLimits) {
    MemoryDB db(path_);
    ASSERT_TRUE(db.addHistory("tool", "row one", "c1"));
    ASSERT_TRUE(db.addHistory("tool_error", "row two", "c2"));
    ASSERT_TRUE(db.addHistory("tool", "row three", "c3"));
    using Lines = std::vector<std::string>;
    const Lines all = {"tool: row one", "tool_error: row two", "tool: row three"};
    // Recent history comes back oldest first, as "role: content"; a limit of 2 keeps the two
    // newest, and -1 gives every row.
    EXPECT_EQ(db.getRecentHistory(20), all);
    EXPECT_EQ(db.getRecentHistory(2), (Lines{"tool_error: row two", "tool: row three"}));
    EXPECT_EQ(db.getRecentHistory(-1), all);
    // clang-format off
    const std::pair<std::string, Lines> searches[] = {
        {"ROW T", {"tool: row three", "tool_error: row two"}},  // newest first, ASCII case ignored
        {"o'r", {}},
        {"", {}},
        {"%", {}},                                               // no wildcards
        {"r_w", {}},
        {"w_t", {}},
    };
    // clang-format on
    for (const auto& [query, lines] : searches) EXPECT_EQ(db.searchHistory(query), lines) << query;

    // A row inserted with a NULL role must still read back, with an empty role before the colon.
    execRaw("INSERT INTO session_history (role, content) VALUES (NULL, 'orphan')");
    EXPECT_EQ(db.getRecentHistory(1), Lines{": orphan"});
}

// Keys that differ only after a NUL byte are two notes, and a value keeps what follows its NUL.
TEST_F(MemoryDBTest, TextWithNulIsStoredWhole) {
    using namespace std::string_literals;
    MemoryDB db(path_);
    // The "s" literals keep the bytes after each NUL, so the two keys really differ after "nul".
    ASSERT_TRUE(db.setMemory("nul\0A"s, "first"));
    ASSERT_TRUE(db.setMemory("nul\0B"s, "second\0tail"s));
    std::string out;
    ASSERT_TRUE(db.getMemory("nul\0A"s, out));
    EXPECT_EQ(out, "first");
    ASSERT_TRUE(db.getMemory("nul\0B"s, out));
    EXPECT_EQ(out, "second\0tail"s);
    // "nul" alone matches neither key, so keys are compared at their full length, not cut at the
    // NUL.
    EXPECT_FALSE(db.getMemory("nul", out));
    EXPECT_EQ(keysOf(db.listMemory()), (std::set<std::string>{"nul\0A"s, "nul\0B"s}));
    EXPECT_EQ(keysOf(db.searchMemory("tail")), std::set<std::string>{"nul\0B"s});
    EXPECT_EQ(keysOf(db.searchMemory("\0B"s)), std::set<std::string>{"nul\0B"s});
    EXPECT_EQ(db.deleteMemory("nul"), MemoryDeletion::NotFound);

    ASSERT_TRUE(db.addHistory("tool", "x\0y"s, "c"));
    EXPECT_EQ(db.getRecentHistory(1), std::vector<std::string>{"tool: x\0y"s});
}

TEST_F(MemoryDBTest, FailedOpenFailsEveryOperationAndKeepsError) {
    // The parent directory does not exist, so the open fails and MemoryDB must not create the
    // directory.
    MemoryDB db(dir_ + "/missing/memory.db");
    EXPECT_FALSE(db.isOpen());
    const std::string openError = db.lastError();
    EXPECT_EQ(openError, "unable to open database file: No such file or directory");
    std::string out = "untouched";
    EXPECT_FALSE(db.setMemory("k", "v"));
    EXPECT_FALSE(db.getMemory("k", out));
    EXPECT_EQ(db.deleteMemory("k"), MemoryDeletion::Failed);
    EXPECT_FALSE(db.addHistory("tool", "c", "id"));
    EXPECT_TRUE(db.searchMemory("k").empty());
    EXPECT_TRUE(db.listMemory().empty());
    EXPECT_TRUE(db.searchHistory("c").empty());
    EXPECT_TRUE(db.getRecentHistory(20).empty());
    EXPECT_EQ(out, "untouched");
    // The failed calls above must not overwrite the open error.
    EXPECT_EQ(db.lastError(), openError);
    EXPECT_FALSE(db.isWritable());
    // With no connection, writeError reports the same cause as lastError.
    EXPECT_EQ(db.writeError(), openError);
    EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// The database library alone says only "unable to open database file"; the cause is the
// system's.
TEST_F(MemoryDBTest, FailedOpenNamesTheCause) {
    // A regular file where a directory is expected gives a "Not a directory" error; a directory
    // used as the database file gives "Is a directory".
    writeBytes(dir_ + "/plain", "x");
    fs::create_directory(dir_ + "/a_dir");
    const std::pair<std::string, std::string> cases[] = {
        {dir_ + "/plain/memory.db", "Not a directory"},
        {dir_ + "/a_dir", "Is a directory"},
    };
    for (const auto& [path, cause] : cases) {
        const MemoryDB db(path);
        EXPECT_FALSE(db.isOpen()) << path;
        EXPECT_EQ(db.lastError(), "unable to open database file: " + cause) << path;
        EXPECT_EQ(db.writeError(), db.lastError()) << path;
    }
}

TEST_F(MemoryDBTest, FileThatIsNotADatabase) {
    // 4096 'x' bytes are not a database header; the open succeeds, and the first statement that
    // reads the file fails.
    writeBytes(path_, std::string(4096, 'x'));
    MemoryDB db(path_);
    EXPECT_TRUE(db.isOpen());
    // lastError keeps the schema step's own message, while writeError holds the library's.
    EXPECT_EQ(db.lastError(), "schema init failed");
    EXPECT_EQ(db.writeError(), "file is not a database");
    EXPECT_FALSE(db.addHistory("tool", "c", "id"));
    // A failed addHistory leaves the earlier message in place; the failed setMemory then replaces
    // it.
    EXPECT_EQ(db.lastError(), "schema init failed");
    EXPECT_FALSE(db.setMemory("k", "v"));
    EXPECT_EQ(db.lastError(), "file is not a database");
}

// Opening a file shows nothing of whether it can be written. A read-only directory keeps the
// file's companions from being made: the log (and then nothing can be read either) or its index
// (then only reads work). A directory in the companion's place does the same, for root too.
TEST(MemoryDBUnwritable, FileThatCannotBeWrittenIsReportedAtOpening) {
    struct Case {
        const char* companion;
        const char* cause;
    };
    // A directory named "-wal" blocks even reads; one named "-shm" still lets reads work but
    // refuses writes.
    for (const Case& c :
         {Case{"-wal", "unable to open database file"}, Case{"-shm", "attempt to write a readonly database"}}) {
        SCOPED_TRACE(c.companion);
        const ScratchDir scratch;
        const std::string path = scratch / "memory.db";
        {
            // The first open runs with nothing in the way, so it creates the file and its data,
            // and it must report the file as writable.
            MemoryDB db(path);
            ASSERT_TRUE(db.setMemory("k", "v"));
            EXPECT_TRUE(db.isWritable());
            EXPECT_EQ(db.writeError(), "");
        }
        // A directory placed where the companion file would be created stops the library from
        // making that file; file permissions would not stop root.
        fs::create_directory(path + c.companion);
        MemoryDB db(path);
        EXPECT_TRUE(db.isOpen());
        EXPECT_FALSE(db.isWritable());
        EXPECT_EQ(db.writeError(), c.cause);
        EXPECT_FALSE(db.setMemory("k", "new"));
    }
}

TEST_F(MemoryDBTest, FailedWritesAreReported) {
    {
        MemoryDB db(path_);
        ASSERT_TRUE(db.setMemory("k", "v"));
    }
    // Triggers refuse every write, as a read-only or locked file would.
    execRaw(
        "CREATE TRIGGER no_delete BEFORE DELETE ON memory BEGIN SELECT RAISE(ABORT, 'no delete'); END;"
        "CREATE TRIGGER no_insert BEFORE INSERT ON session_history BEGIN SELECT RAISE(ABORT, 'no insert'); END;");
    MemoryDB db(path_);
    // The trigger's RAISE text becomes lastError word for word.
    EXPECT_EQ(db.deleteMemory("k"), MemoryDeletion::Failed);
    EXPECT_EQ(db.lastError(), "no delete");
    EXPECT_FALSE(db.addHistory("tool", "c", "id"));
    EXPECT_EQ(db.lastError(), "no insert");
}

// Writers add history and memory rows and provoke two different failures while readers watch
// lastError: no row may be lost and every text read must be one whole recorded message.

class MemoryDBConcurrency : public MemoryDBTest {};

TEST_F(MemoryDBConcurrency, WritersAndErrorReaders) {
    // WAL keeps the many small commits quick; the file is used as it is found.
    execRaw("PRAGMA journal_mode=WAL");
    // Each constraint has its own name, so the two refused values give two different messages.
    execRaw(
        "CREATE TABLE memory (key TEXT PRIMARY KEY, value TEXT, created_at INTEGER,"
        " updated_at INTEGER, CONSTRAINT no_aaa CHECK (value <> 'aaa'),"
        " CONSTRAINT no_bbb CHECK (value <> 'bbb'))");
    MemoryDB db(path_);
    ASSERT_TRUE(db.isOpen());
    ASSERT_FALSE(db.setMemory("probe", "aaa"));
    const std::string errorA = db.lastError();
    // After this call lastError holds errorB; readers accept only errorA or errorB, so a later
    // successful write must not clear it either.
    ASSERT_FALSE(db.setMemory("probe", "bbb"));
    const std::string errorB = db.lastError();
    ASSERT_NE(errorA, errorB);

    constexpr int kWriters = 8;
    constexpr int kRounds = 40;
    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                const std::string error = db.lastError();
                // A torn or mixed string would match neither message and is counted.
                if (error != errorA && error != errorB) ++badReads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string id = std::to_string(w) + "-" + std::to_string(i);
                EXPECT_TRUE(db.addHistory("tool", "result " + id, id));
                EXPECT_TRUE(db.setMemory("key " + id, "value " + id));
                // Odd-numbered writers break one constraint and even-numbered writers the other,
                // so both messages are written at the same time.
                EXPECT_FALSE(db.setMemory("fail " + id, w % 2 ? "aaa" : "bbb"));
            }
        });
    }
    for (auto& t : writers) t.join();
    // The flag is cleared only after every writer has joined, so readers watch for the whole write
    // phase.
    writing = false;
    for (auto& t : readers) t.join();

    EXPECT_EQ(badReads, 0);
    // 8 writers × 40 rounds = 320 history rows, none lost.
    EXPECT_EQ(db.getRecentHistory(-1).size(), size_t{kWriters * kRounds});
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kRounds; ++i) {
            const std::string id = std::to_string(w) + "-" + std::to_string(i);
            std::string value;
            EXPECT_TRUE(db.getMemory("key " + id, value) && value == "value " + id) << id;
        }
    }
}

// Two programs on one file (two consoles in one directory) wait for each other's locks instead
// of dropping writes.
TEST_F(MemoryDBTest, TwoProcessesWritingOneFileLoseNothing) {
    constexpr int kRows = 300;
    { MemoryDB create(path_); }
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        // Each child copies the parent's state, so each opens its own MemoryDB and shares no
        // connection.
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            int lost = 0;
            {
                MemoryDB db(path_);
                for (int i = 0; i < kRows; ++i) {
                    const std::string id = std::to_string(c) + "-" + std::to_string(i);
                    if (!db.addHistory("tool", "row " + id, id)) ++lost;
                    if (!db.setMemory("key " + id, id)) ++lost;
                }
            }
            ::_exit(lost > 0 ? 1 : 0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that failed a write, or one that did not exit normally, fails this check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    MemoryDB db(path_);
    // 2 × 300 = 600 rows from both children together.
    EXPECT_EQ(db.getRecentHistory(-1).size(), 2u * kRows);
    std::string value;
    // The last key written by the second child, "key 1-299".
    EXPECT_TRUE(db.getMemory("key 1-" + std::to_string(kRows - 1), value));
}

}  // namespace
