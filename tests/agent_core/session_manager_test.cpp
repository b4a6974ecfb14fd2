/*
 * Tests SessionManager, which keeps conversation sessions and hands them out under leases, against
 * a FakeModelServer that answers scripted completions. The fixture configures the manager with the
 * server's base URL, a tool executor, a config with no enabled toolsets and a session limit. It
 * then drives turns through acquire, beginTurn and the lease's loop. The tests cover id and
 * timestamp formats, the limit and the removal of the longest-idle free session, the recorded
 * session info, history JSON, approval modes, lease exclusivity and moves, and turns running while
 * other threads list, reset, remove and read history.
 */
#include "agent_core/session_manager.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "support/fake_model_server.h"
#include "tools_and_memory/tool_executor.h"
#include "tools_and_memory/tool_registry.h"

using nlohmann::json;
using quorvel::SessionManager;
using quorvel::SessionStatus;

namespace {

class SessionManagerTest : public ::testing::Test {
protected:
    // Reconfigures the manager with the same server, model name, executor and config each time;
    // only the approval list and the session limit, 64 by default, vary.
    void configure(int limit = 64, std::vector<std::string> approval = {}) {
        manager_.configure(server_.baseUrl(), "test-model", 5, 5, &executor_, &config_, std::move(approval), nullptr,
                           limit);
    }
    // Each test starts with the default limit of 64.
    void SetUp() override { configure(); }

    // One reply per expected model call: an empty script would make the client retry with waits.
    void scriptReplies(int count, const std::string& text = "ok") {
        for (int i = 0; i < count; ++i) {
            // Each reply is a 200 response whose body is a completion carrying text.
            server_.enqueue(FakeModelServer::Reply::json(200, FakeModelServer::completionBody(text)));
        }
    }

    // The lease and the Turn live only for this call; both are destroyed on return, so the session
    // is free again for the next acquire.
    std::string chatOnce(const std::string& id, const std::string& input) {
        quorvel::SessionLease lease = manager_.acquire(id);
        EXPECT_TRUE(lease);
        const quorvel::SessionLease::Turn turn = lease.beginTurn();
        return lease.loop()->chat(input);
    }

    // Searches list() rather than calling get(), because get refreshes last_active_at, as a test
    // below checks. An unknown id records a failure and returns a default SessionInfo.
    quorvel::SessionInfo info(const std::string& id) {
        for (const auto& entry : manager_.list()) {
            if (entry.id == id) return entry;
        }
        ADD_FAILURE() << "no session " << id;
        return {};
    }

    FakeModelServer server_;
    Config config_{json{{"tools", {{"enabled_toolsets", json::array()}}}}};
    ToolExecutor executor_;
    SessionManager manager_;
};

// Checks text against a mask: 'x' a lowercase hex digit, 'd' a decimal digit, 'v' one of
// 8, 9, a, b; any other mask character stands for itself.
bool matchesMask(const std::string& text, const std::string& mask) {
    // The lengths must match first, so a shorter text cannot pass by matching only a prefix of the
    // mask.
    if (text.size() != mask.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        const bool ok = mask[i] == 'x'   ? hex
                        : mask[i] == 'd' ? (c >= '0' && c <= '9')
                        : mask[i] == 'v' ? std::string("89ab").find(c) != std::string::npos
                                         : c == mask[i];
        if (!ok) return false;
    }
    return true;
}

// The fixed '4' and the 'v' position are the version and variant digits of a version 4 UUID.
const std::string kIdMask = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";

TEST(SessionId, IsAVersion4UuidText) {
    for (int i = 0; i < 200; ++i) {
        const std::string id = quorvel::newSessionId();
        ASSERT_TRUE(matchesMask(id, kIdMask)) << id;
    }
}

TEST(SessionIdConcurrency, IdsMadeAtOnceOnManyThreadsDiffer) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own vector made[t], so no container is shared while the
        // threads run.
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kPerThread; ++i) made[t].push_back(quorvel::newSessionId());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> unique;
    for (const auto& ids : made) unique.insert(ids.begin(), ids.end());
    // All 16000 ids (8 threads of 2000) must be distinct set entries; any duplicate, within or
    // across threads, shrinks the count.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(SessionTime, IsUtcIso8601ToTheSecond) {
    const std::string now = quorvel::nowIso8601();
    // Four-digit year, then month, day, hour, minute and second, with a literal T and a trailing
    // Z.
    EXPECT_TRUE(matchesMask(now, "dddd-dd-ddTdd:dd:ddZ")) << now;
}

TEST_F(SessionManagerTest, LimitCountsTheConsoleSessionAndRefusesOnlyWhenEveryOneIsInUse) {
    std::vector<quorvel::SessionLease> held;
    // The console session counts toward the limit: it plus 63 leased web sessions make 64.
    held.push_back(manager_.acquire(manager_.create("console", "cli", 0)));
    for (int i = 0; i < 63; ++i) {
        held.push_back(manager_.createLeased("", "web", 1));
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_EQ(manager_.count(), 64);
    // With all 64 leased, create returns an empty id and createLeased an empty lease, and the
    // count stays at 64.
    EXPECT_EQ(manager_.create("", "web", 1), "");
    EXPECT_FALSE(manager_.createLeased("", "web", 1));
    EXPECT_EQ(manager_.count(), 64);

    // Releasing one lease makes that session removable: the next create removes it to make room,
    // so the count stays 64 and its id is gone.
    const std::string freed = held[10].id();
    held[10].release();
    EXPECT_FALSE(manager_.create("", "web", 1).empty());
    EXPECT_EQ(manager_.count(), 64);
    EXPECT_EQ(manager_.get(freed), nullptr);
}

TEST_F(SessionManagerTest, FullTableMakesRoomByRemovingTheSessionIdleLongest) {
    configure(3);
    const auto ids = [this] {
        std::set<std::string> out;
        for (const auto& entry : manager_.list()) out.insert(entry.id);
        return out;
    };
    // The oldest, but held as the console holds its own for the whole run.
    quorvel::SessionLease console = manager_.acquire(manager_.create("console", "cli", 0));
    ASSERT_TRUE(console);
    const std::string a = manager_.create("", "web", 1);
    const std::string b = manager_.create("", "web", 1);
    manager_.acquire(a).release();  // a used after b was made

    // The table holds console, a and b; console is leased and a was used after b, so b has been
    // idle longest and is removed for c.
    const std::string c = manager_.create("", "web", 1);
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(ids(), (std::set<std::string>{console.id(), a, c}));

    // Made leased, so it cannot be the next to make room before its creator starts on it.
    quorvel::SessionLease made = manager_.createLeased("", "web", 1);
    ASSERT_TRUE(made);
    EXPECT_TRUE(matchesMask(made.id(), kIdMask)) << made.id();
    // Now a is idle longest and makes room, while made, created under a lease, is skipped and
    // acquiring it reports Busy.
    EXPECT_EQ(ids(), (std::set<std::string>{console.id(), c, made.id()}));
    EXPECT_EQ(manager_.acquire(made.id()).status(), SessionStatus::Busy);

    // With every session in use, none is removed.
    quorvel::SessionLease cHeld = manager_.acquire(c);
    ASSERT_TRUE(cHeld);
    // Every session is leased, so create refuses with an empty id and removes nothing.
    EXPECT_EQ(manager_.create("", "web", 1), "");
    EXPECT_EQ(ids(), (std::set<std::string>{console.id(), c, made.id()}));
}

TEST_F(SessionManagerTest, NoSessionAtALimitOfZeroOrBelow) {
    for (int limit : {0, -1}) {
        configure(limit);
        // Limits of 0 and -1 both refuse even the first session.
        EXPECT_EQ(manager_.create("p", "cli", 0), "") << limit;
    }
    EXPECT_EQ(manager_.count(), 0);
}

TEST_F(SessionManagerTest, CreateRecordsWhatItWasGiven) {
    const std::string id = manager_.create("", "web", 1);
    const quorvel::SessionInfo entry = info(id);
    EXPECT_EQ(entry.system_prompt, "");  // the loop gets the default, the record keeps ""
    EXPECT_EQ(entry.source, "web");
    EXPECT_EQ(entry.approval_mode, 1);
    EXPECT_EQ(entry.msg_count, 0);
    // A new record's two timestamps are identical.
    EXPECT_EQ(entry.created_at, entry.last_active_at);

    scriptReplies(1);
    chatOnce(id, "hi");
    // The first request's system message carries kDefaultSystemPrompt, since the session was
    // created with an empty prompt.
    const json request = json::parse(server_.requests().at(0).body);
    EXPECT_EQ(request["messages"][0]["role"], "system");
    EXPECT_EQ(request["messages"][0]["content"], quorvel::kDefaultSystemPrompt);
}

TEST_F(SessionManagerTest, GetRefreshesLastActiveAtAndListDoesNot) {
    const std::string id = manager_.create("p", "web", 1);
    const std::string created = info(id).created_at;
    // Wait for the clock's next second so that a refresh would show.
    while (quorvel::nowIso8601() == created) std::this_thread::yield();

    // list and count must not move last_active_at.
    manager_.list();
    manager_.count();
    EXPECT_EQ(info(id).last_active_at, created);

    // The refreshed time must fall between readings taken just before and after get; these
    // fixed-width UTC texts sort by time as strings.
    const std::string before = quorvel::nowIso8601();
    ASSERT_NE(manager_.get(id), nullptr);
    const std::string after = quorvel::nowIso8601();
    const std::string active = info(id).last_active_at;
    EXPECT_GE(active, before);
    EXPECT_LE(active, after);
    EXPECT_EQ(info(id).created_at, created);
}

TEST_F(SessionManagerTest, UnknownAndRemovedIds) {
    const std::string id = manager_.create("p", "web", 1);
    EXPECT_TRUE(manager_.remove(id));
    // A second remove of the same id reports false.
    EXPECT_FALSE(manager_.remove(id));
    EXPECT_EQ(manager_.tryRemove(id), SessionStatus::NotFound);
    EXPECT_EQ(manager_.history(id), json::array());
    EXPECT_EQ(manager_.get(id), nullptr);
    EXPECT_FALSE(manager_.reset(id));
    EXPECT_EQ(manager_.acquire(id).status(), SessionStatus::NotFound);
    EXPECT_EQ(manager_.count(), 0);
}

TEST_F(SessionManagerTest, TurnCountsMessagesAndResetEmptiesButKeepsThePrompt) {
    const std::string id = manager_.create("Be brief.", "web", 1);
    // Two replies are scripted: one for this turn and one for the turn after the reset.
    scriptReplies(2, "hello there");
    EXPECT_EQ(chatOnce(id, "hi"), "hello there");
    // One user message plus one assistant reply make msg_count 2.
    EXPECT_EQ(info(id).msg_count, 2);
    EXPECT_EQ(manager_.history(id),
              json::parse(R"([{"content":"hi","role":"user"},{"content":"hello there","role":"assistant"}])"));

    EXPECT_TRUE(manager_.reset(id));
    EXPECT_EQ(manager_.history(id), json::array());
    EXPECT_EQ(info(id).msg_count, 0);

    chatOnce(id, "again");
    const json request = json::parse(server_.requests().at(1).body);
    // After reset the request holds only the kept prompt and the new input, with no earlier turn.
    ASSERT_EQ(request["messages"].size(), 2u);
    EXPECT_EQ(request["messages"][0]["content"], "Be brief.");
    EXPECT_EQ(request["messages"][1]["content"], "again");
}

TEST_F(SessionManagerTest, HistoryWritesToolFieldsOnlyWhenSet) {
    const std::string id = manager_.create("p", "web", 1);
    // The first reply asks for a tool that is not registered; the loop records that call and a
    // tool result, then the second reply ends the turn, giving four history entries.
    server_.enqueue(FakeModelServer::Reply::json(
        200, FakeModelServer::completionBody("", {FakeModelServer::toolCall("c1", "no_such_tool", "{}")})));
    scriptReplies(1, "done");
    EXPECT_EQ(chatOnce(id, "go"), "done");

    const json history = manager_.history(id);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0], json({{"content", "go"}, {"role", "user"}}));
    // The assistant message without text keeps content "" and its tool_calls in the same form the
    // server sent.
    EXPECT_EQ(history[1], json({{"content", ""},
                                {"role", "assistant"},
                                {"tool_calls", {FakeModelServer::toolCall("c1", "no_such_tool", "{}")}}}));
    EXPECT_EQ(history[2]["role"], "tool");
    EXPECT_EQ(history[2]["tool_call_id"], "c1");
    EXPECT_EQ(history[2]["name"], "no_such_tool");
    EXPECT_EQ(history[3], json({{"content", "done"}, {"role", "assistant"}}));
    // Keys come out sorted.
    EXPECT_EQ(history[2].dump().find("\"content\""), 1u);
}

// A tool in the approval list shows which mode each session's approval manager got.
class SessionApprovalModeTest : public SessionManagerTest,
                                public ::testing::WithParamInterface<std::tuple<int, bool, bool>> {};

TEST_P(SessionApprovalModeTest, ModeDecidesListedTools) {
    // mode is the session's approval mode; asks says whether the approval banner is printed, and
    // runs whether the tool's output reaches the history.
    const auto [mode, asks, runs] = GetParam();
    // Registers a tool that returns "probe ran"; configure then names it in the approval list, so
    // each session's approval mode decides whether it runs.
    ToolRegistry::instance().registerTool(
        "approval_probe", "test tool", json{{"type", "object"}}, [](const json&) { return "probe ran"; }, "core", true);
    configure(64, {"approval_probe"});
    const std::string id = manager_.create("p", "web", mode);

    server_.enqueue(FakeModelServer::Reply::json(
        200, FakeModelServer::completionBody("", {FakeModelServer::toolCall("c1", "approval_probe", "{}")})));
    scriptReplies(1, "done");

    // cin is fed "y" for the modes that ask, and cout is captured to look for the banner; both
    // buffers are put back after the turn.
    std::istringstream answer("y\n");
    std::ostringstream shown;
    std::streambuf* const oldIn = std::cin.rdbuf(answer.rdbuf());
    std::streambuf* const oldOut = std::cout.rdbuf(shown.rdbuf());
    chatOnce(id, "go");
    std::cin.rdbuf(oldIn);
    std::cout.rdbuf(oldOut);

    EXPECT_EQ(shown.str().find("[Approval Required]") != std::string::npos, asks);
    const json history = manager_.history(id);
    ASSERT_EQ(history.size(), 4u);
    // history[2] is the tool result; in deny mode it holds something other than the probe's
    // output.
    EXPECT_EQ(history[2]["content"] == "probe ran", runs) << history[2];
}

INSTANTIATE_TEST_SUITE_P(Modes, SessionApprovalModeTest,
                         ::testing::Values(std::make_tuple(0, true, true),    // ask: "y" approves
                                           std::make_tuple(1, false, true),   // approve silently
                                           std::make_tuple(2, false, false),  // deny
                                           std::make_tuple(7, true, true)));  // unknown: ask

TEST_F(SessionManagerTest, LeaseKeepsTheSessionFromOthers) {
    const std::string id = manager_.create("p", "cli", 0);
    {
        quorvel::SessionLease console = manager_.acquire(id);
        ASSERT_TRUE(console);
        EXPECT_EQ(manager_.acquire(id).status(), SessionStatus::Busy);
        EXPECT_EQ(manager_.tryReset(id), SessionStatus::Busy);
        EXPECT_EQ(manager_.tryRemove(id), SessionStatus::Busy);
        // remove refuses a leased session by returning false, matching tryRemove's Busy.
        EXPECT_FALSE(manager_.remove(id));
        // Between turns the history can be read; during one it cannot.
        EXPECT_EQ(manager_.readHistory(id).status, SessionStatus::Ok);
        {
            const quorvel::SessionLease::Turn turn = console.beginTurn();
            EXPECT_EQ(manager_.readHistory(id).status, SessionStatus::Busy);
            EXPECT_EQ(info(id).msg_count, 0);
        }
        EXPECT_EQ(manager_.readHistory(id).status, SessionStatus::Ok);
    }
    // Once the lease's scope has ended, the session can be acquired, reset and removed again.
    EXPECT_TRUE(manager_.acquire(id));
    EXPECT_TRUE(manager_.reset(id));
    EXPECT_TRUE(manager_.remove(id));
}

TEST_F(SessionManagerTest, MovedLeaseReleasesOnce) {
    const std::string id = manager_.create("p", "web", 1);
    quorvel::SessionLease first = manager_.acquire(id);
    quorvel::SessionLease second = std::move(first);
    // A moved-from lease is empty and has no loop; only second holds the session.
    EXPECT_FALSE(first);
    EXPECT_EQ(first.loop(), nullptr);
    EXPECT_TRUE(second);
    EXPECT_EQ(manager_.tryRemove(id), SessionStatus::Busy);
    // Releasing second frees the session; the moved-from first holds nothing, so its destruction
    // releases nothing more.
    second.release();
    EXPECT_EQ(manager_.tryRemove(id), SessionStatus::Ok);
}

}  // namespace

// A separate fixture name for the threaded test; it adds nothing to SessionManagerTest.
class SessionManagerConcurrency : public SessionManagerTest {};

TEST_F(SessionManagerConcurrency, TurnsRunWhileOthersAreListedClearedAndRemoved) {
    // Six workers with four turns each: 24 delayed replies are queued, and each session should end
    // with 8 messages, as the final check expects.
    constexpr int kWorkers = 6;
    constexpr int kTurns = 4;
    std::vector<std::string> busy;
    for (int i = 0; i < kWorkers; ++i) busy.push_back(manager_.create("p", "web", 1));
    for (int i = 0; i < kWorkers * kTurns; ++i) {
        // Each reply is delayed, which keeps the workers inside their turns while the other thread
        // probes.
        server_.enqueue(FakeModelServer::Reply::delayed(
            2, FakeModelServer::Reply::json(200, FakeModelServer::completionBody("reply"))));
    }

    // Each worker holds its lease through its turns and until the other thread is done, so
    // every clear or remove of a busy session below must be refused.
    std::atomic<int> leased{0};
    std::atomic<int> finished{0};
    std::atomic<bool> checksDone{false};
    std::vector<std::thread> workers;
    for (const std::string& id : busy) {
        workers.emplace_back([&, id] {
            // Each worker leases its own session; the turn loop stops at once if the lease failed.
            quorvel::SessionLease lease = manager_.acquire(id);
            EXPECT_TRUE(lease);
            ++leased;
            for (int t = 0; lease && t < kTurns; ++t) {
                const quorvel::SessionLease::Turn turn = lease.beginTurn();
                EXPECT_EQ(lease.loop()->chat("turn " + std::to_string(t)), "reply");
            }
            // After its turns the worker keeps its lease until checksDone, so the other thread
            // never sees a worker's session free.
            ++finished;
            while (!checksDone.load()) std::this_thread::yield();
        });
    }

    std::thread other([&] {
        while (leased.load() < kWorkers) std::this_thread::yield();
        // Probing starts only once every worker holds its lease, so Busy is certain from the first
        // round on.
        int rounds = 0;
        // Runs until all workers have finished and at least 20 rounds have passed.
        while (finished.load() < kWorkers || rounds < 20) {
            ++rounds;
            for (const auto& entry : manager_.list()) {
                EXPECT_GE(entry.msg_count, 0);
                // msg_count read during a turn must stay between 0 and two per turn, 8 in all.
                EXPECT_LE(entry.msg_count, 2 * kTurns);
            }
            for (const std::string& id : busy) {
                EXPECT_EQ(manager_.tryReset(id), SessionStatus::Busy);
                EXPECT_EQ(manager_.tryRemove(id), SessionStatus::Busy);
                // readHistory may give Busy during a turn or Ok between turns, but never NotFound.
                const quorvel::SessionHistory read = manager_.readHistory(id);
                EXPECT_NE(read.status, SessionStatus::NotFound);
            }
            // A spare session fits under the cap of 64 beside the six busy ones, and being
            // unleased it can be reset and removed.
            const std::string spare = manager_.create("", "web", 1);
            ASSERT_FALSE(spare.empty());
            EXPECT_EQ(manager_.tryReset(spare), SessionStatus::Ok);
            EXPECT_EQ(manager_.history(spare), json::array());
            EXPECT_EQ(manager_.tryRemove(spare), SessionStatus::Ok);
        }
        // Lets the workers leave their wait and release their leases.
        checksDone = true;
    });

    other.join();
    for (auto& worker : workers) worker.join();

    for (const std::string& id : busy) {
        // Each worker's four turns left eight messages in its history.
        EXPECT_EQ(manager_.history(id).size(), static_cast<std::size_t>(2 * kTurns));
        EXPECT_TRUE(manager_.remove(id));
    }
    EXPECT_EQ(manager_.count(), 0);
}
