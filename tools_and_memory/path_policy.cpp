#include "tools_and_memory/path_policy.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools_and_memory/tool_registry.h"

namespace {

// Fragments that no file tool may touch, matched anywhere in the path, ignoring ASCII case.
constexpr std::array<std::string_view, 8> blockedPaths = {
    "C:\\Windows\\System32\\config\\SAM",
    "C:\\Windows\\System32\\config\\SYSTEM",
    "C:\\Windows\\System32\\config\\SECURITY",
    "C:\\Windows\\System32\\config\\DEFAULT",
    "/dev/zero",
    "/dev/null",
    "/etc/shadow",
    "/etc/passwd",
};

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool holdsBlockedFragment(const std::string& path) {
    const std::string lowered = asciiLower(path);
    for (std::string_view fragment : blockedPaths) {
        if (lowered.find(asciiLower(fragment)) != std::string::npos) return true;
    }
    return false;
}

// The spellings of one path that a plain substring test must see: as written, absolute and
// lexically normal ("/etc//passwd", "/tmp/../etc/passwd"), and with the symbolic links of its
// existing prefix resolved (a link to /etc/shadow).
std::vector<std::string> pathForms(const std::string& path) {
    std::vector<std::string> forms{path};
    if (path.empty()) return forms;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (!ec) forms.push_back(absolute.lexically_normal().string());
    const fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) forms.push_back(resolved.string());
    return forms;
}

}  // namespace

bool ToolRegistry::isPathAllowed(const std::string& path) {
    for (const std::string& form : pathForms(path)) {
        if (holdsBlockedFragment(form)) return false;
    }
    return true;
}

void ensureParentDirectories(const std::string& path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos) return;
    const std::string parent = path.substr(0, last);
    for (std::size_t i = parent.find('/'); i != std::string::npos; i = parent.find('/', i + 1)) {
        if (i > 0) ::mkdir(parent.substr(0, i).c_str(), 0777);
    }
    if (!parent.empty()) ::mkdir(parent.c_str(), 0777);
}
