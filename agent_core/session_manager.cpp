/*
 * Keeps the table of live conversation sessions and hands out exclusive use of them. Each session
 * gets its own model client, approval manager and loop, and is stored under a fresh random id. A
 * full table evicts the longest-idle unleased session. A SessionLease owns the leased flag until
 * release, and a Turn inside it raises in_turn under turn_mutex, so list() and readHistory() never
 * read a history mid-change.
 */
#include "agent_core/session_manager.h"

#include <chrono>
#include <utility>

#include "agent_core/approval_manager.h"
#include "agent_core/chat_message_json.h"
#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "agent_core/llm_client.h"

namespace quorvel {

const char* const kDefaultSystemPrompt =
    "You are a helpful AI assistant with access to a set of tools. You can read files, write files, "
    "execute commands, search content, manage memory and todo lists. When you need to use a tool, "
    "respond with a tool call. Think step by step before taking actions.";

namespace {

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Session::Session() = default;

Session::~Session() {
    loop.reset();
    approval.reset();
    llm.reset();
}

// Raises in_turn under turn_mutex. A later list() or readHistory() that takes the same mutex then
// reports the saved count or Busy instead of reading the changing history.
SessionLease::Turn::Turn(Session& session) : session_(session) {
    std::lock_guard<std::mutex> lock(session_.turn_mutex);
    session_.in_turn = true;
}

SessionLease::Turn::~Turn() {
    std::lock_guard<std::mutex> lock(session_.turn_mutex);
    // Saves this turn's final length before in_turn drops, and list() reports it during the next
    // turn. A turn that grows the history from 3 to 5 leaves 5.
    session_.msg_count = static_cast<std::int32_t>(session_.loop->getHistory().size());
    session_.in_turn = false;
}

SessionLease::SessionLease(std::shared_ptr<Session> session, SessionStatus status)
    : session_(std::move(session)), status_(status) {}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : session_(std::move(other.session_)), status_(other.status_) {
    // Leaves the source holding nothing, so its destructor's release() neither clears the leased
    // flag nor touches the idle time of the session it gave away.
    other.status_ = SessionStatus::NotFound;
}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
    if (this != &other) {
        // Releases this lease's own session first, so assigning over a granted lease frees that
        // session rather than leaving it marked leased.
        release();
        session_ = std::move(other.session_);
        status_ = other.status_;
        other.status_ = SessionStatus::NotFound;
    }
    return *this;
}

SessionLease::~SessionLease() { release(); }

ConversationLoop* SessionLease::loop() const { return status_ == SessionStatus::Ok ? session_->loop.get() : nullptr; }

std::string SessionLease::id() const { return status_ == SessionStatus::Ok ? session_->id : std::string(); }

void SessionLease::release() {
    if (status_ == SessionStatus::Ok) {
        // Idle from now on, not from when the lease began: a long turn has only just ended.
        session_->last_used_ns.store(steadyNowNs());
        // Cleared after the time is stored, so a scan that sees the session unleased already
        // counts its idleness from this release.
        session_->leased.store(false);
    }
    session_.reset();
    status_ = SessionStatus::NotFound;
}

SessionManager& SessionManager::instance() {
    static SessionManager manager;
    return manager;
}

SessionManager::SessionManager()
    : curl_timeout_seconds_(Config::defaults().getCurlTimeoutSeconds()),
      stream_timeout_seconds_(Config::defaults().getStreamTimeoutSeconds()),
      max_concurrent_(Config::defaults().getSessionMaxConcurrent()) {}
SessionManager::~SessionManager() = default;

void SessionManager::configure(std::string base_url, std::string model, std::int32_t curlTimeout,
                               std::int32_t streamTimeout, ToolExecutor* executor, Config* config,
                               std::vector<std::string> approvalList, MemoryDB* memory, std::int32_t limit) {
    base_url_ = std::move(base_url);
    model_ = std::move(model);
    curl_timeout_seconds_ = curlTimeout;
    stream_timeout_seconds_ = streamTimeout;
    tool_executor_ = executor;
    config_ = config;
    approval_required_ = std::move(approvalList);
    memory_db_ = memory;
    max_concurrent_ = limit;
}

void SessionManager::setClientOptions(std::function<void(LLMClient&)> options) { client_options_ = std::move(options); }

// Called by insert() under the exclusive table lock. The client and approval manager are made
// before the loop because the loop receives raw pointers to them.
std::shared_ptr<Session> SessionManager::build(const std::string& system_prompt, const std::string& source,
                                               std::int32_t approval_mode) const {
    auto session = std::make_shared<Session>();
    session->llm = std::make_unique<LLMClient>(base_url_, model_);
    session->llm->setTimeout(curl_timeout_seconds_);
    session->llm->setStreamTimeout(stream_timeout_seconds_);
    if (client_options_) client_options_(*session->llm);

    session->approval = std::make_unique<ApprovalManager>(approval_required_);
    // Any value equal to neither AutoApprove nor AutoDeny makes the approval manager ask. The
    // session below still records the caller's raw value, and list() reports that value unchanged.
    const bool known = approval_mode == static_cast<std::int32_t>(ApprovalMode::AutoApprove) ||
                       approval_mode == static_cast<std::int32_t>(ApprovalMode::AutoDeny);
    session->approval->setMode(known ? approval_mode : static_cast<std::int32_t>(ApprovalMode::Ask));

    session->loop = std::make_unique<ConversationLoop>(session->llm.get(), tool_executor_, config_);
    session->loop->setApprovalManager(session->approval.get());
    if (memory_db_ != nullptr) {
        session->loop->setMemoryDB(memory_db_);
    }
    // The stored system_prompt stays empty in that case; only the loop gets the default text.
    session->loop->setSystemPrompt(system_prompt.empty() ? kDefaultSystemPrompt : system_prompt);

    session->created_at = nowIso8601();
    session->last_active_at = session->created_at;
    session->last_used_ns.store(steadyNowNs());
    session->system_prompt = system_prompt;
    session->source = source;
    session->approval_mode = approval_mode;
    return session;
}

std::string SessionManager::create(const std::string& system_prompt, const std::string& source,
                                   std::int32_t approval_mode) {
    const std::shared_ptr<Session> session = insert(system_prompt, source, approval_mode, false);
    return session ? session->id : std::string();
}

SessionLease SessionManager::createLeased(const std::string& system_prompt, const std::string& source,
                                          std::int32_t approval_mode) {
    std::shared_ptr<Session> session = insert(system_prompt, source, approval_mode, true);
    if (!session) {
        return {};
    }
    return SessionLease(std::move(session), SessionStatus::Ok);
}

std::shared_ptr<Session> SessionManager::insert(const std::string& system_prompt, const std::string& source,
                                                std::int32_t approval_mode, bool leased) {
    std::shared_ptr<Session> evicted;  // destroyed on return, outside the table lock
    std::unique_lock lock(mutex_);
    // With max_concurrent_ at zero or below, nothing is evicted and every insert fails: a limit of
    // 0 on an empty table gives 0 >= 0 and a null return. A limit of 2 with one leased and one
    // unleased session evicts the unleased one.
    if (static_cast<std::int64_t>(sessions_.size()) >= max_concurrent_) {
        if (max_concurrent_ > 0) {
            evicted = takeIdlestLocked();
        }
        if (!evicted) {
            return nullptr;
        }
    }
    std::shared_ptr<Session> session = build(system_prompt, source, approval_mode);
    // Marked before the session enters the table, so no acquire() or eviction can claim a session
    // meant for the caller of createLeased().
    session->leased.store(leased);
    do {
        session->id = newSessionId();
    } while (sessions_.count(session->id) != 0);
    sessions_.emplace(session->id, session);
    return session;
}

std::shared_ptr<Session> SessionManager::takeIdlestLocked() {
    auto idlest = sessions_.end();
    // A linear scan over every session. When two sessions have equal last_used_ns, the first met
    // in the map's order wins, since only a strictly smaller time replaces it.
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        // A turn runs only under a lease, so an unleased session is idle.
        if (it->second->leased.load()) {
            continue;
        }
        if (idlest == sessions_.end() || it->second->last_used_ns.load() < idlest->second->last_used_ns.load()) {
            idlest = it;
        }
    }
    if (idlest == sessions_.end()) {
        return nullptr;
    }
    // As a removal: leased for good, so a holder of the pointer cannot start on it.
    idlest->second->leased.store(true);
    std::shared_ptr<Session> taken = std::move(idlest->second);
    sessions_.erase(idlest);
    return taken;
}

// Writes last_active_at, a plain string, so every caller holds the table lock exclusively rather
// than shared.
std::shared_ptr<Session> SessionManager::findLocked(const std::string& id) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) {
        return nullptr;
    }
    it->second->last_active_at = nowIso8601();
    it->second->last_used_ns.store(steadyNowNs());
    return it->second;
}

ConversationLoop* SessionManager::get(const std::string& id) {
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Session> session = findLocked(id);
    return session ? session->loop.get() : nullptr;
}

SessionLease SessionManager::acquire(const std::string& id) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Session> session = findLocked(id);
    if (!session) {
        return {};
    }
    // Sets the flag and returns its old value in one step. The idle time was already refreshed by
    // findLocked(), even when this answers Busy.
    if (session->leased.exchange(true)) {
        return SessionLease(nullptr, SessionStatus::Busy);
    }
    return SessionLease(std::move(session), SessionStatus::Ok);
}

SessionStatus SessionManager::tryReset(const std::string& id) {
    SessionLease lease = acquire(id);
    if (!lease) {
        return lease.status();
    }
    // The turn is declared after the lease, so it is destroyed first. msg_count becomes the
    // cleared length and in_turn drops while the session is still leased.
    const SessionLease::Turn turn = lease.beginTurn();
    lease.loop()->clearHistory();
    return SessionStatus::Ok;
}

SessionStatus SessionManager::tryRemove(const std::string& id) {
    std::shared_ptr<Session> removed;
    {
        std::unique_lock lock(mutex_);
        const auto it = sessions_.find(id);
        if (it == sessions_.end()) {
            return SessionStatus::NotFound;
        }
        // Taking the lease for good keeps anyone from starting on it while it goes.
        if (it->second->leased.exchange(true)) {
            return SessionStatus::Busy;
        }
        // Unlike acquire(), removal does not refresh the timestamps; the session leaves the table
        // with leased still true.
        removed = std::move(it->second);
        sessions_.erase(it);
    }
    // Destroyed here, outside the table lock, unless a history reader still holds it.
    removed.reset();
    return SessionStatus::Ok;
}

std::vector<SessionInfo> SessionManager::list() const {
    // A shared table lock lets several listings run together; each session's turn_mutex is then
    // taken one at a time inside it.
    std::shared_lock lock(mutex_);
    std::vector<SessionInfo> infos;
    infos.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        std::int32_t messages = 0;
        {
            std::lock_guard<std::mutex> turnLock(session->turn_mutex);
            messages =
                session->in_turn ? session->msg_count : static_cast<std::int32_t>(session->loop->getHistory().size());
        }
        infos.push_back(SessionInfo{session->id, session->created_at, session->last_active_at, messages,
                                    session->system_prompt, session->source, session->approval_mode});
    }
    return infos;
}

std::int32_t SessionManager::count() const {
    std::shared_lock lock(mutex_);
    return static_cast<std::int32_t>(sessions_.size());
}

SessionHistory SessionManager::readHistory(const std::string& id) {
    std::shared_ptr<Session> session;
    {
        // Only findLocked() needs the table lock; the shared_ptr keeps the session alive after the
        // lock is dropped.
        std::unique_lock lock(mutex_);
        session = findLocked(id);
    }
    SessionHistory result;
    if (!session) {
        return result;
    }
    // Held through the JSON conversion, so a Turn constructor on another thread waits and no turn
    // can start midway through the copy.
    std::lock_guard<std::mutex> turnLock(session->turn_mutex);
    if (session->in_turn) {
        result.status = SessionStatus::Busy;
        return result;
    }
    result.messages = chatMessagesToJson(session->loop->getHistory());
    result.status = SessionStatus::Ok;
    return result;
}

}  // namespace quorvel
