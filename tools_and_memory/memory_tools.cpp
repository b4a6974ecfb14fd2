/*
 * Serves the two tools from a MemoryDB. Each call first passes refusal, which answers with an
 * error when the database is null or cannot be written. Arguments are then read from the JSON as
 * strings. memoryTool dispatches on action to one database operation and returns plain text or a
 * dumped JSON array. sessionSearchTool lists recent history or searches it. Failures come back as
 * text beginning "Error:".
 */
#include "tools_and_memory/memory_tools.h"

#include <string>
#include <vector>

#include "tools_and_memory/memory_db.h"

using nlohmann::json;

namespace {

// The answer to a call the database cannot serve, or "" when it can.
std::string refusal(const MemoryDB* db) {
    if (db == nullptr) return "Error: MemoryDB not initialized";
    if (!db->isWritable()) return "Error: memory database cannot be written: " + db->writeError();
    return "";
}

}  // namespace

std::string memoryTool(MemoryDB* db, const json& args) {
    if (std::string refused = refusal(db); !refused.empty()) return refused;
    // An absent key reads as empty, so a missing query and an empty one are treated alike.
    const std::string action = args.value("action", std::string());
    const std::string query = args.value("query", std::string());
    const std::string content = args.value("content", std::string());

    if (action == "save") {
        if (query.empty()) return "Error: query (key) required for save";
        if (content.empty()) return "Error: content required for save";
        if (!db->setMemory(query, content)) return "Error: " + db->lastError();
        return "Saved: " + query;
    }
    if (action == "search") {
        if (query.empty()) return "Error: query required for search";
        json found = json::array();
        for (const MemoryEntry& entry : db->searchMemory(query)) {
            found.push_back({{"key", entry.key}, {"value", entry.value}});
        }
        return found.dump();
    }
    if (action == "list") {
        json keys = json::array();
        // Keys only, up to the 100 most recently updated; a value is read with get.
        for (const MemoryEntry& entry : db->listMemory()) {
            keys.push_back(json::object({{"key", entry.key}}));
        }
        return keys.dump();
    }
    if (action == "get") {
        if (query.empty()) return "Error: query (key) required for get";
        std::string value;
        if (!db->getMemory(query, value)) return "Not found: " + query;
        return value;
    }
    if (action == "delete") {
        if (query.empty()) return "Error: query (key) required for delete";
        switch (db->deleteMemory(query)) {
            case MemoryDeletion::Deleted: return "Deleted: " + query;
            case MemoryDeletion::NotFound: return "Not found: " + query;
            // Failed falls out of the switch to the error return below.
            case MemoryDeletion::Failed: break;
        }
        return "Error: " + db->lastError();
    }
    return "Error: unknown action. Use save|search|list|get|delete.";
}

std::string sessionSearchTool(MemoryDB* db, const json& args) {
    if (std::string refused = refusal(db); !refused.empty()) return refused;
    const std::string query = args.value("query", std::string());
    // With no query, the kHistoryRows (20) latest rows come oldest first; with one, up to 20
    // matches come newest first.
    const std::vector<std::string> rows = query.empty() ? db->getRecentHistory(kHistoryRows) : db->searchHistory(query);
    return json(rows).dump();
}
