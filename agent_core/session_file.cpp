#include "agent_core/conversation_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>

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

[[noreturn]] void throwWriteError(const std::string& path) {
    throw std::system_error(errno, std::generic_category(), "cannot write session file " + path);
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

// A new file beside the target with a name no one else uses; -1 when none can be made.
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

// Replaces the file's content as a whole: the text goes to a temporary file that is renamed over
// the target, so a failed write leaves the previous file intact. A target that cannot be opened
// is ignored; a failure after that throws.
void replaceFileContent(const std::string& path, const std::string& text) {
    const std::string target = resolveTarget(path);
    std::error_code error;
    if (std::filesystem::is_directory(target, error)) {
        return;  // cannot be opened as a file
    }
    std::string tempPath;
    FileDescriptor temp(createBeside(target, tempPath));
    if (!temp.valid()) {
        // No temporary file can be made in the directory, but the file itself may be writable.
        FileDescriptor direct(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!direct.valid()) {
            return;
        }
        if (!writeAll(direct.get(), text) || !direct.close()) {
            throwWriteError(path);
        }
        return;
    }
    TemporaryFile guard(tempPath);
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        ::fchmod(temp.get(), existing.st_mode & 07777);  // keep the permissions the user gave it
    }
    if (!writeAll(temp.get(), text) || ::fsync(temp.get()) != 0 || !temp.close() ||
        ::rename(tempPath.c_str(), target.c_str()) != 0) {
        throwWriteError(path);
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
    std::ifstream file(path);
    if (!file.is_open()) {
        return;
    }
    nlohmann::json document;
    file >> document;  // the first value only; a parse error leaves everything as it was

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
