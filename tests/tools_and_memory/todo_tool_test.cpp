#include "tools_and_memory/todo_tool.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools_and_memory/tool_registry.h"

using nlohmann::json;

namespace {

// The list is one per process; each test starts from an empty one.
void clearTodoList() {
    // Each removal of id 0 moves the rest down by one, so the loop ends only once the list is
    // empty and id 0 is refused. Any other answer, including a different error text, keeps the
    // loop going.
    while (todoTool({{"action", "remove"}, {"id", 0}}) != "Error: invalid id") {
    }
}

class TodoTool : public ::testing::Test {
protected:
    void SetUp() override { clearTodoList(); }
    void TearDown() override { clearTodoList(); }
};

TEST_F(TodoTool, AddCompleteListRemove) {
    EXPECT_EQ(todoTool({{"action", "list"}}), "[]");
    EXPECT_EQ(todoTool({{"action", "add"}, {"task", "write tests"}}), "Added task #0.");
    EXPECT_EQ(todoTool({{"action", "complete"}, {"id", 0}}), "Task #0 completed.");
    // Completing an item that is already done gives the same answer and leaves it done, so
    // complete does not toggle.
    EXPECT_EQ(todoTool({{"action", "complete"}, {"id", 0}}), "Task #0 completed.");
    EXPECT_EQ(todoTool({{"action", "list"}}), R"([{"done":true,"id":0,"task":"write tests"}])");

    // An id is a position in the list: with one item present, the next add gets #1.
    EXPECT_EQ(todoTool({{"action", "add"}, {"task", "second"}}), "Added task #1.");
    EXPECT_EQ(todoTool({{"action", "add"}, {"task", "third"}}), "Added task #2.");
    EXPECT_EQ(todoTool({{"action", "remove"}, {"id", 0}}), "Task #0 removed.");
    // Later items move down by one.
    EXPECT_EQ(todoTool({{"action", "list"}}),
              R"([{"done":false,"id":0,"task":"second"},{"done":false,"id":1,"task":"third"}])");
}

TEST_F(TodoTool, RefusedActions) {
    todoTool({{"action", "add"}, {"task", "only"}});
    for (const char* action : {"complete", "remove"}) {
        // Beyond the int range: 4294967296 must not wrap round to item 0.
        for (const json& id : {json(-1), json(1), json(99), json(4294967296), json(-4294967296),
                               json(18446744073709551615u), json(1e300), json(-1e300)}) {
            // Both actions refuse a negative id, one past the single item (1), a larger one and a
            // float; the streamed action and id name the failing case.
            EXPECT_EQ(todoTool({{"action", action}, {"id", id}}), "Error: invalid id") << action << id;
        }
        // An absent id is refused with the same text as a bad one.
        EXPECT_EQ(todoTool({{"action", action}}), "Error: invalid id") << action;
    }
    EXPECT_EQ(todoTool({{"action", "add"}}), "Error: task required for add");
    // Action names are case-sensitive.
    EXPECT_EQ(todoTool({{"action", "List"}}), "Error: unknown action. Use list|add|complete|remove.");
    EXPECT_EQ(todoTool(json::object()), "Error: unknown action. Use list|add|complete|remove.");
    // After every refusal the single item is still present and not done, so no refused id, such as
    // 4294967296, reached item 0.
    EXPECT_EQ(todoTool({{"action", "list"}}), R"([{"done":false,"id":0,"task":"only"}])");
}

// A text id makes the call fail with the json library's type error even for list, which needs no
// id. The registry puts the message in error and returns it after "Error: ".
TEST_F(TodoTool, TextIdFailsEvenForListThroughTheRegistry) {
    std::string error;
    const std::string result =
        ToolRegistry::instance().executeTool("todo_tool", {{"action", "list"}, {"id", "0"}}, &error);
    EXPECT_NE(error.find("type must be number, but is string"), std::string::npos) << error;
    EXPECT_EQ(result, "Error: " + error);
}

// Threads add, complete, remove and list at once; every added task must be found exactly once
// at the end and every listing must be a whole, well-formed list.
TEST(TodoToolConcurrency, NoLostOrTornItems) {
    clearTodoList();
    constexpr int kThreads = 6;
    constexpr int kAddsPerThread = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                const std::string task = "t" + std::to_string(t) + "-" + std::to_string(i);
                const std::string added = todoTool({{"action", "add"}, {"task", task}});
                // An ASSERT inside the lambda returns only from that thread's lambda. rfind at
                // position 0 checks the prefix.
                ASSERT_EQ(added.rfind("Added task #", 0), 0u) << added;
                // The answer is ignored because ids 0 to 6 may be refused while the remover thread
                // runs.
                todoTool({{"action", "complete"}, {"id", i % 7}});
                const json listing = json::parse(todoTool({{"action", "list"}}));
                for (std::size_t k = 0; k < listing.size(); ++k) {
                    // Every snapshot must number its items 0 to n-1 in order; a listing taken in
                    // the middle of a removal would show a gap or a repeated id.
                    ASSERT_EQ(listing[k]["id"], k);
                    ASSERT_TRUE(listing[k]["task"].is_string());
                }
            }
        });
    }
    // One thread removes and re-adds, so positions shift under the others.
    threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) {
            // Remove is refused whenever the list is empty at that moment, for example before the
            // other threads have made their first add.
            const std::string removed = todoTool({{"action", "remove"}, {"id", 0}});
            if (removed == "Error: invalid id") continue;
            ASSERT_EQ(removed, "Task #0 removed.");
            todoTool({{"action", "add"}, {"task", "readded-" + std::to_string(i)}});
        }
    });
    for (std::thread& thread : threads) thread.join();

    // Each removal took one item and put one back, and no task stands twice.
    const json listing = json::parse(todoTool({{"action", "list"}}));
    std::set<std::string> tasks;
    for (const json& item : listing) tasks.insert(item["task"].get<std::string>());
    // 6 threads times 100 adds gives 600 items, because each successful removal was followed by
    // one add.
    EXPECT_EQ(listing.size(), static_cast<std::size_t>(kThreads * kAddsPerThread));
    // A set drops duplicates, so equal sizes mean that no task appears twice.
    EXPECT_EQ(tasks.size(), listing.size());
    clearTodoList();
}

}  // namespace
