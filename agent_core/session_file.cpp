#include "agent_core/conversation_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/json_parse.h"
#include "platform/regular_file.h"

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now so that a failing close (a full disk on some file systems) is seen.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Removes a temporary file unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    void release() { path_.clear(); }

private:
    std::string path_;
};

[[noreturn]] void throwSaveError(const std::string& path, int error) {
    throw std::system_error(error, std::generic_category(), "cannot save session to " + path);
}

bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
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

// A new file beside the target with a name no one else uses; -1 (errno set) when none can be made.
int createBeside(const std::string& target, std::string& tempPath) {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        tempPath = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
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
    FileDescriptor file(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!file.valid()) {
        throwSaveError(path, errno);
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    if (!writeAll(file.get(), text) || !file.close()) {
        throwSaveError(path, errno);
    }
}

// Replaces the file's content as a whole where that is safe: the text goes to a temporary file
// that is renamed over the target, so a failed write leaves the previous file intact. Every
// failure throws with its cause.
void replaceFileContent(const std::string& path, const std::string& text) {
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
    std::string tempPath;
    FileDescriptor temp(createBeside(target, tempPath));
    if (!temp.valid()) {
        const int createError = errno;
        if (!exists) {
            throwSaveError(path, createError);  // a new file whose directory takes no file
        }
        // No temporary file can be made in the directory, but the file itself may be writable.
        writeInPlace(path, target, text);
        return;
    }
    TemporaryFile guard(tempPath);
    if (exists) {
        ::fchmod(temp.get(), existing.st_mode & 07777);  // keep the permissions the user gave it
    }
    if (!writeAll(temp.get(), text) || ::fsync(temp.get()) != 0 || !temp.close() ||
        ::rename(tempPath.c_str(), target.c_str()) != 0) {
        throwSaveError(path, errno);
    }
    guard.release();
}

nlohmann::json toJson(const ChatMessage& message) {
    nlohmann::json object = nlohmann::json::object();
    object["role"] = message.role;
    object["content"] = message.content;
    if (message.tool_call_id) {
        object["tool_call_id"] = *message.tool_call_id;
    }
    if (message.name) {
        object["name"] = *message.name;
    }
    return object;
}

}  // namespace

void ConversationLoop::saveSession(const std::string& path) const {
    nlohmann::json messages = nlohmann::json::array();
    for (const ChatMessage& message : history) {
        messages.push_back(toJson(message));
    }
    nlohmann::json document = nlohmann::json::object();
    document["messages"] = std::move(messages);
    document["system_prompt"] = system_prompt;
    // Throws on text that is not valid UTF-8, before the file is touched.
    const std::string text = document.dump(2);
    replaceFileContent(path, text);
}

void ConversationLoop::loadSession(const std::string& path) {
    std::string text;
    std::string cause;
    if (!readRegularFile(path, text, cause)) {
        throw std::runtime_error("cannot load session from " + path + ": " + cause);
    }
    nlohmann::json document;
    readFirstJsonValue(text, document);  // the first value only; a parse error changes nothing

    history.clear();
    if (!document.is_object()) {
        return;
    }
    if (const auto messages = document.find("messages"); messages != document.end()) {
        // Each message is kept as soon as it is read, so a bad one keeps those before it.
        for (const nlohmann::json& element : *messages) {
            ChatMessage message;
            message.role = element.at("role").get<std::string>();
            message.content = element.at("content").get<std::string>();
            if (const auto id = element.find("tool_call_id"); id != element.end()) {
                message.tool_call_id = id->get<std::string>();
            }
            if (const auto name = element.find("name"); name != element.end()) {
                message.name = name->get<std::string>();
            }
            history.push_back(std::move(message));
        }
    }
    if (const auto prompt = document.find("system_prompt"); prompt != document.end()) {
        system_prompt = prompt->get<std::string>();
    }
}
