#include "tools_and_memory/todo_tool.h"

#include <mutex>
#include <vector>

#include "platform/json_int.h"

using nlohmann::json;

namespace {

struct TodoItem {
    std::string task;
    bool done = false;
};

// One lock guards every action whole, so an id test and the change it guards happen together.
struct TodoList {
    std::mutex mutex;
    std::vector<TodoItem> items;
};

TodoList& todoList() {
    static TodoList list;
    return list;
}

// The `id` argument, -1 when absent. A number beyond the int range names no item: converting it
// would wrap (4294967296 to 0) or, for a float, be undefined. Other kinds throw the type error.
int readId(const json& args) {
    const auto it = args.find("id");
    if (it == args.end()) return -1;
    return truncatedInt(*it).value_or(-1);
}

}  // namespace

std::string todoTool(const json& args) {
    const std::string action = args.value("action", std::string());
    const std::string task = args.value("task", std::string());
    const int id = readId(args);

    TodoList& list = todoList();
    const std::lock_guard<std::mutex> lock(list.mutex);
    const bool validId = id >= 0 && static_cast<std::size_t>(id) < list.items.size();

    if (action == "list") {
        json listing = json::array();
        for (std::size_t i = 0; i < list.items.size(); ++i) {
            listing.push_back({{"id", i}, {"task", list.items[i].task}, {"done", list.items[i].done}});
        }
        return listing.dump();
    }
    if (action == "add") {
        if (task.empty()) return "Error: task required for add";
        list.items.push_back({task, false});
        return "Added task #" + std::to_string(list.items.size() - 1) + ".";
    }
    if (action == "complete") {
        if (!validId) return "Error: invalid id";
        list.items[static_cast<std::size_t>(id)].done = true;
        return "Task #" + std::to_string(id) + " completed.";
    }
    if (action == "remove") {
        if (!validId) return "Error: invalid id";
        list.items.erase(list.items.begin() + id);
        return "Task #" + std::to_string(id) + " removed.";
    }
    return "Error: unknown action. Use list|add|complete|remove.";
}
