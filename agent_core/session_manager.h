#pragma once
// The process-wide table of conversations. Each session owns its model client, its approval
// policy and its conversation loop.
//
// In-use rule: a session is used only through the SessionLease of acquire(), one holder at a time
// (the console for its whole run, an API request for one turn), and is never cleared or removed
// while leased (Busy); the holder marks each turn with beginTurn(), and history()/list() read a
// history only between turns. Sessions are shared_ptr-owned, so none dangles while still in use.
//
// Sessions do not expire: a full table makes room for a new session by removing the one idle
// longest (neither leased nor in a turn), and refuses only when every session is in use.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/session_id.h"

class ApprovalManager;
class Config;
class ConversationLoop;
class LLMClient;
class MemoryDB;
class ToolExecutor;

namespace quorvel {

// Given to a session's loop when its creator passes an empty prompt.
extern const char* const kDefaultSystemPrompt;

struct SessionInfo {
    std::string id;
    std::string created_at;
    std::string last_active_at;
    std::int32_t msg_count = 0;
    std::string system_prompt;
    std::string source;
    std::int32_t approval_mode = 0;
};

struct Session {
    Session();
    ~Session();  // loop first, then approval, then llm: nothing outlives what it points to
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::string id;
    std::string created_at;
    std::string last_active_at;  // guarded by the manager's table lock
    std::int32_t msg_count = 0;  // as of the end of the last turn; guarded by turn_mutex
    std::string system_prompt;
    std::string source;
    std::int32_t approval_mode = 0;
    std::unique_ptr<LLMClient> llm;
    std::unique_ptr<ApprovalManager> approval;
    std::unique_ptr<ConversationLoop> loop;

    std::atomic<bool> leased{false};  // set under the table lock only
    // Steady-clock time of the last get, acquire or lease release: orders sessions by idleness.
    std::atomic<std::int64_t> last_used_ns{0};
    std::mutex turn_mutex;
    bool in_turn = false;  // guarded by turn_mutex
};

enum class SessionStatus {
    Ok,
    NotFound,
    Busy,  // held by another caller, or in a turn
};

// Exclusive use of one session; releases it when destroyed. Move-only.
class SessionLease {
public:
    // Marks a turn (or any history change) for readers of the history; ends with its scope.
    class Turn {
    public:
        explicit Turn(Session& session);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        Session& session_;
    };

    SessionLease() = default;
    SessionLease(SessionLease&& other) noexcept;
    SessionLease& operator=(SessionLease&& other) noexcept;
    ~SessionLease();

    SessionStatus status() const { return status_; }
    explicit operator bool() const { return status_ == SessionStatus::Ok; }
    // Null unless the lease was granted.
    ConversationLoop* loop() const;
    // The session's id; "" unless the lease was granted.
    std::string id() const;

    // Only on a granted lease.
    [[nodiscard]] Turn beginTurn() { return Turn(*session_); }

    void release();

private:
    friend class SessionManager;
    SessionLease(std::shared_ptr<Session> session, SessionStatus status);

    std::shared_ptr<Session> session_;
    SessionStatus status_ = SessionStatus::NotFound;
};

struct SessionHistory {
    SessionStatus status = SessionStatus::NotFound;
    nlohmann::json messages = nlohmann::json::array();
};

class SessionManager {
public:
    static SessionManager& instance();

    SessionManager();  // public so that tests can use tables of their own
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // Once, before the first session is created and before other threads use the manager.
    void configure(std::string base_url, std::string model, std::int32_t curl_timeout_seconds,
                   std::int32_t stream_timeout_seconds, ToolExecutor* tool_executor, Config* config,
                   std::vector<std::string> approval_required, MemoryDB* memory_db, std::int32_t max_concurrent);

    // Applied to the model client of every session created afterwards, once it is set up; tests
    // shorten its waits (retry sleeps, time-outs) with it. Set it before other threads use the
    // manager.
    void setClientOptions(std::function<void(LLMClient&)> options);

    // The new id, or "" when the table is full and every session in it is in use. A full table
    // otherwise loses its session idle longest. An empty prompt gives the loop the default one.
    std::string create(const std::string& system_prompt, const std::string& source, std::int32_t approval_mode);
    // As create(), the new session leased to the caller before any other can remove it; a lease
    // not granted when no session could be made.
    SessionLease createLeased(const std::string& system_prompt, const std::string& source, std::int32_t approval_mode);

    // Refreshes last_active_at. The pointer is not guarded: use acquire() to run a turn.
    ConversationLoop* get(const std::string& id);
    // Refreshes last_active_at and leases the session; Busy when someone else holds it.
    SessionLease acquire(const std::string& id);

    // Clears the history unless the session is held or unknown.
    SessionStatus tryReset(const std::string& id);
    bool reset(const std::string& id) { return tryReset(id) == SessionStatus::Ok; }

    // Destroys the session unless it is held or unknown.
    SessionStatus tryRemove(const std::string& id);
    bool remove(const std::string& id) { return tryRemove(id) == SessionStatus::Ok; }

    std::vector<SessionInfo> list() const;
    std::int32_t count() const;

    // The messages as JSON objects, oldest first; Busy while a turn runs on the session.
    SessionHistory readHistory(const std::string& id);
    // The messages, or [] when there is no such session or a turn runs on it.
    nlohmann::json history(const std::string& id) { return readHistory(id).messages; }

private:
    std::shared_ptr<Session> build(const std::string& system_prompt, const std::string& source,
                                   std::int32_t approval_mode) const;
    std::shared_ptr<Session> findLocked(const std::string& id);
    // Null when the table is full and every session in it is in use.
    std::shared_ptr<Session> insert(const std::string& system_prompt, const std::string& source,
                                    std::int32_t approval_mode, bool leased);
    // Takes the session idle longest out of the table; null when every session is in use.
    std::shared_ptr<Session> takeIdlestLocked();

    std::string base_url_;
    std::string model_;
    // Until configure(): the configuration's defaults.
    std::int32_t curl_timeout_seconds_;
    std::int32_t stream_timeout_seconds_;
    ToolExecutor* tool_executor_ = nullptr;
    Config* config_ = nullptr;
    std::vector<std::string> approval_required_;
    MemoryDB* memory_db_ = nullptr;
    std::int32_t max_concurrent_;
    std::function<void(LLMClient&)> client_options_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace quorvel
