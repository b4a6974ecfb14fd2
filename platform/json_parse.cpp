#include "platform/json_parse.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

std::string nestingMessage() { return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// Builds the document as it is read, so a file that breaks off keeps every member read before
// the error. Unlike the library's own reader it adds a member only once its value is there: a
// member cut off after its key would otherwise stay behind as null and turn into a type error.
class DocumentReader : public nlohmann::json_sax<json> {
public:
    explicit DocumentReader(json& root) : root_(root) {}

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t value) override { return add(value); }
    bool number_unsigned(number_unsigned_t value) override { return add(value); }
    bool number_float(number_float_t value, const string_t&) override { return add(value); }
    bool string(string_t& value) override { return add(std::move(value)); }
    bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool key(string_t& name) override {
        pending_key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The lexer reports a number too large as out_of_range, everything else as parse_error.
        if (const auto* range = dynamic_cast<const json::out_of_range*>(&e)) {
            error_ = std::make_exception_ptr(*range);
        } else if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) {
            error_ = std::make_exception_ptr(*parse);
        } else {
            error_ = std::make_exception_ptr(json::parse_error::create(101, 0, e.what(), nullptr));
        }
        return false;
    }

    // Null when the value was read whole.
    std::exception_ptr error() const { return error_; }

private:
    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json container) {
        if (open_.size() >= kMaxJsonDepth) {
            error_ = std::make_exception_ptr(json::parse_error::create(101, 0, nestingMessage(), nullptr));
            return false;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    json& root_;
    std::vector<json*> open_;  // containers still being read; only the innermost one grows
    std::string pending_key_;
    std::exception_ptr error_;
};

}  // namespace

std::size_t findExcessiveNesting(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return std::string_view::npos;
}

json::parse_error excessiveNestingError(std::size_t offset) {
    return json::parse_error::create(101, offset + 1, nestingMessage(), nullptr);
}

json parseJson(std::string_view text) {
    const std::size_t offset = findExcessiveNesting(text);
    if (offset != std::string_view::npos) throw excessiveNestingError(offset);
    return json::parse(text);
}

json parseJsonOrDiscarded(std::string_view text) {
    if (findExcessiveNesting(text) != std::string_view::npos) return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

void readFirstJsonValue(std::string_view text, json& document) {
    DocumentReader reader(document);
    json::sax_parse(text.data(), text.data() + text.size(), &reader, json::input_format_t::json, false);
    if (const std::exception_ptr error = reader.error()) std::rethrow_exception(error);
}
