#pragma once
// Where the tree-walking tools (list_dir, search_files, grep_content) put what they find: a
// JSON array, element by element. The registered handlers stream it as compact JSON text and
// stop once the text has passed the tool executor's limit: the executor keeps only that much,
// so the model receives exactly what it would receive from the whole array, while a walk of a
// large tree neither holds nor gathers what nobody will see.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "tools_and_memory/tool_executor.h"

class WalkOutput {
public:
    virtual ~WalkOutput() = default;
    // Adds one element; false when no more are wanted, and the walk should stop.
    virtual bool add(const nlohmann::json& element) = 0;
};

// Gathers every element into an array.
class CollectedWalkOutput final : public WalkOutput {
public:
    bool add(const nlohmann::json& element) override {
        elements.push_back(element);
        return true;
    }
    nlohmann::json elements = nlohmann::json::array();
};

// Writes the array's compact JSON text as it goes.
class StreamedWalkOutput final : public WalkOutput {
public:
    explicit StreamedWalkOutput(std::size_t limit = kMaxToolOutputBytes) : limit_(limit) {}

    bool add(const nlohmann::json& element) override {
        if (text_.size() > limit_) return false;
        if (!first_) text_ += ',';
        first_ = false;
        text_ += element.dump();
        return text_.size() <= limit_;
    }

    // The array, closed unless the text ran past the limit (the rest would be cut anyway).
    std::string finish() {
        if (text_.size() <= limit_) text_ += ']';
        return std::move(text_);
    }

private:
    std::size_t limit_;
    std::string text_ = "[";
    bool first_ = true;
};

// The last element of a walk that met its bound on entries (kMaxWalkEntries), so that the
// model can see that the result is incomplete.
inline nlohmann::json walkCutMark(std::size_t entries) {
    return {{"truncated", "Stopped after " + std::to_string(entries) + " entries; the result is incomplete"}};
}
