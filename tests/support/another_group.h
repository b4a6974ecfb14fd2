#pragma once
// Groups and users other than the process's own, for tests of what keeps a file's owner and
// group: a group that the process may give its files, and a child process that writes as
// another user.

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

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

// The owner, group and permission bits of the file at path, as "2:4 660".
inline std::string ownershipOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return "missing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode;
}

// What a child that took on another user reported through its exit status.
struct OtherUserRun {
    int refused = 0;         // errno of the refused setgroups, setgid or setuid, or of reaching the place
    bool succeeded = false;  // body ran and returned true
};

// Runs body in a forked child that has taken on uid and gid with groups as its supplementary
// groups (root may), and that can reach place. The child makes no test assertion: what it found
// comes back in its exit status.
inline OtherUserRun runAsOtherUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::string& place,
                                   const std::function<bool()>& body) {
    constexpr int kRefusedBase = 16;  // exit statuses from here up carry the errno of a refusal
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 ||
            ::access(place.c_str(), X_OK) != 0)
            ::_exit(kRefusedBase + errno);
        bool succeeded = false;
        try {
            succeeded = body();
        } catch (...) {
        }
        ::_exit(succeeded ? 0 : 1);
    }
    OtherUserRun run;
    int status = 0;
    pid_t waited = -1;
    do {
        waited = child > 0 ? ::waitpid(child, &status, 0) : -1;
    } while (waited < 0 && errno == EINTR);
    if (waited == child && WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        run.refused = code >= kRefusedBase ? code - kRefusedBase : 0;
        run.succeeded = code == 0;
    }
    return run;
}

// The usual system accounts' numbers, as numbers only: uid and gid 1 write, uid 2 owns, and
// gid 4 is the group they share.
constexpr uid_t kWriterUid = 1;
constexpr gid_t kWriterGid = 1;
constexpr uid_t kOwnerUid = 2;
constexpr gid_t kSharedGid = 4;

// A file that the writer may write but whose owner or group it cannot give a file of its own.
struct SharedFileCase {
    const char* label;
    uid_t fileOwner;
    uid_t folderOwner;
    std::vector<gid_t> writerGroups;

    std::string ownership() const { return std::to_string(fileOwner) + ":" + std::to_string(kSharedGid) + " 660"; }
};

inline std::vector<SharedFileCase> sharedFileCases() {
    return {
        {"a member of the group writes another's file", kOwnerUid, 0, {kSharedGid}},
        {"the owner writes its file of a group it is no longer in", kWriterUid, kWriterUid, {}},
    };
}

// Lays out scratch/name/shared.txt holding text: the folder of the case's owner and the shared
// group, 0775, and the file, 0660. The scratch directory is opened to everyone's search.
inline std::string layOutSharedFile(const ScratchDir& scratch, const std::string& name, const SharedFileCase& c,
                                    const std::string& text) {
    ::chmod(scratch.path().c_str(), 0755);
    const std::string folder = scratch / name;
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/shared.txt";
    writeBytes(file, text);
    if (::chown(folder.c_str(), c.folderOwner, kSharedGid) != 0 || ::chmod(folder.c_str(), 0775) != 0 ||
        ::chown(file.c_str(), c.fileOwner, kSharedGid) != 0 || ::chmod(file.c_str(), 0660) != 0)
        ADD_FAILURE() << "cannot lay out " << file;
    return file;
}
