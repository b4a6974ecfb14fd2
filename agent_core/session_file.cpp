#include "agent_core/conversation_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_core/chat_message_json.h"
#include "platform/atomic_replace.h"
#include "platform/json_parse.h"
#include "platform/open_without_waiting.h"
#include "platform/regular_file.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"

namespace {

[[noreturn]] void throwSaveError(const std::string& path, int error) {
    throw std::system_error(error, std::generic_category(), "cannot save session to " + path);
}

// Follows a symbolic link, so that saving through it updates the file it names.
std::string resolveTarget(const std::string& path) {
    std::error_code error;
    if (std::filesystem::is_symlink(path, error)) {
        const std::filesystem::path resolved = std::filesystem::canonical(path, error);
        if (!error) {
            return resolved.string();
        }
    }
    return path;
}

// Writes through the path itself: a device or FIFO as it stands, and the file that a dangling
// link names is created. Opened without blocking so that a FIFO without a reader fails instead
// of hanging.
void writeThrough(const std::string& path, const std::string& target, const std::string& text) {
    UniqueFd file = openWithoutWaiting(target, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file.valid()) {
        throwSaveError(path, errno);
    }
    // Closed here so that a failing close (a full disk on some file systems) is seen.
    if (!writeAll(file.get(), text) || ::close(file.release()) != 0) {
        throwSaveError(path, errno);
    }
}

// Replaces the file's content as a whole: an existing file stays the file others share (its
// owner, group, mode and other names), and a failed write leaves the previous file intact.
// Every failure throws with its cause.
void replaceContent(const std::string& path, const std::string& text) {
    const std::string target = resolveTarget(path);
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) {
            writeThrough(path, target, text);
        } else if (replaceKeepingFile(target, text, existing) != KeepingReplaceResult::Written) {
            throwSaveError(path, errno);
        }
        return;
    }
    const int statError = errno;
    struct stat link {};
    if (statError != ENOENT) {
        throwSaveError(path, statError);
    }
    if (::lstat(target.c_str(), &link) == 0) {
        writeThrough(path, target, text);  // a dangling link: create the file it names
        return;
    }
    if (atomicReplace(target, text, nullptr) != AtomicReplaceResult::Replaced) {
        throwSaveError(path, errno);
    }
}

}  // namespace

void ConversationLoop::saveSession(const std::string& path) const {
    nlohmann::json document = nlohmann::json::object();
    document["messages"] = chatMessagesToJson(history_);
    document["system_prompt"] = system_prompt_;
    // Throws on text that is not valid UTF-8, before the file is touched.
    const std::string text = document.dump(2);
    replaceContent(path, text);
}

void ConversationLoop::loadSession(const std::string& path) {
    std::string text;
    std::string cause;
    if (!readRegularFile(path, text, cause)) {
        throw std::runtime_error("cannot load session from " + path + ": " + cause);
    }
    nlohmann::json document;
    readFirstJsonValue(text, document);  // the first value only; a parse error changes nothing

    // Everything is read before anything is replaced, so a bad message or prompt changes nothing.
    std::vector<ChatMessage> messages;
    std::optional<std::string> prompt;
    if (document.is_object()) {
        if (const auto list = document.find("messages"); list != document.end()) {
            for (const nlohmann::json& element : *list) {
                messages.push_back(chatMessageFromJson(element));
            }
        }
        if (const auto found = document.find("system_prompt"); found != document.end()) {
            prompt = found->get<std::string>();
        }
    }
    history_ = std::move(messages);
    if (prompt) {
        system_prompt_ = std::move(*prompt);
    }
}
