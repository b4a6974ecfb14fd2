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

// Renaming a new file over the target would turn a device or FIFO into a plain file, take over
// another user's or a read-only file, or split a hard link; only our own writable regular file
// with a single link may be replaced that way.
bool mayReplace(const struct stat& existing) {
    return S_ISREG(existing.st_mode) && existing.st_nlink == 1 && existing.st_uid == ::geteuid() &&
           (existing.st_mode & S_IWUSR) != 0;
}

// Writes through the path itself, as any editor saving in place would. Opened without blocking
// so that a FIFO without a reader fails instead of hanging.
void writeInPlace(const std::string& path, const std::string& target, const std::string& text) {
    UniqueFd file = openWithoutWaiting(target, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file.valid()) {
        throwSaveError(path, errno);
    }
    // Closed here so that a failing close (a full disk on some file systems) is seen.
    if (!writeAll(file.get(), text) || ::close(file.release()) != 0) {
        throwSaveError(path, errno);
    }
}

// Replaces the file's content as a whole where that is safe: the text goes to a temporary file
// that is renamed over the target, so a failed write leaves the previous file intact. Every
// failure throws with its cause.
void replaceViaTemporaryFile(const std::string& path, const std::string& text) {
    const std::string target = resolveTarget(path);
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (!mayReplace(existing)) {
            writeInPlace(path, target, text);
            return;
        }
    } else {
        const int statError = errno;
        struct stat link {};
        if (statError != ENOENT) {
            throwSaveError(path, statError);
        }
        if (::lstat(target.c_str(), &link) == 0) {
            writeInPlace(path, target, text);  // a dangling link: create the file it names
            return;
        }
    }
    // The new file keeps the old one's permissions, owner and group.
    switch (atomicReplace(target, text, exists ? &existing : nullptr)) {
        case AtomicReplaceResult::Replaced: return;
        case AtomicReplaceResult::NotWritten: throwSaveError(path, errno);
        case AtomicReplaceResult::NotCreated:
            if (!exists) {
                throwSaveError(path, errno);  // a new file whose directory takes no file
            }
            // No temporary file can be made in the directory, but the file itself may be writable.
            writeInPlace(path, target, text);
            return;
    }
}

}  // namespace

void ConversationLoop::saveSession(const std::string& path) const {
    nlohmann::json document = nlohmann::json::object();
    document["messages"] = chatMessagesToJson(history_);
    document["system_prompt"] = system_prompt_;
    // Throws on text that is not valid UTF-8, before the file is touched.
    const std::string text = document.dump(2);
    replaceViaTemporaryFile(path, text);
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
