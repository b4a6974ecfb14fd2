// The session-file reader: /load of a file holding the input, then /save of what it loaded. Bad input may only give the
// JSON library's errors.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_core/config.h"
#include "agent_core/conversation_loop.h"
#include "platform/unique_fd.h"

namespace {

// One scratch file for the whole run, removed at exit.
class ScratchFile {
public:
    ScratchFile() {
        // Memory-backed, so the fsync of each save costs nothing.
        char name[] = "/dev/shm/qvl-session-fuzz-XXXXXX";
        fd_.reset(::mkstemp(name));
        path_ = name;
    }
    ~ScratchFile() {
        ::unlink(path_.c_str());
        ::unlink((path_ + ".saved").c_str());
    }

    const std::string& path() const { return path_; }
    void write(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd_.get(), 0) != 0) return;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_.get(), data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    UniqueFd fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFile file;
    static const Config config{nlohmann::json::object()};
    file.write(data, size);

    ConversationLoop loop(nullptr, nullptr, &config);
    try {
        loop.loadSession(file.path());
    } catch (const std::exception&) {
        // a parse or type error of the file; the loop keeps what it held
    }
    // What was loaded must write back out; text that is not valid UTF-8 fails before any write.
    try {
        loop.saveSession(file.path() + ".saved");
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
