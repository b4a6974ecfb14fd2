#pragma once
// A group other than the process's own that it may give its files, for tests of what keeps a
// file's group.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Any group for root, else one of the user's other groups; nullopt when there is none.
inline std::optional<gid_t> anotherGroup() {
    if (::geteuid() == 0) return ::getegid() + 1;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return std::nullopt;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgroups(count, groups.data()) < 0) return std::nullopt;
    for (const gid_t group : groups) {
        if (group != ::getegid()) return group;
    }
    return std::nullopt;
}

inline gid_t groupOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_gid;
}
