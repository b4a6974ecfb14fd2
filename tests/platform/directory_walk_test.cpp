/*
 * Tests directory listing, path joining and visit tracking against a scratch tree made fresh for
 * each test. The fixture writes files under `root_` and looks up listed entries by name. The tests
 * build links, missing paths and cycles, then check what `readDirectory` reports for each. The
 * cycle test recurses through `joinPath` and stops at directories whose identity
 * `VisitedDirectories` has already taken.
 */
#include "platform/directory_walk.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

class DirectoryWalk : public ::testing::Test {
protected:
    // Parent directories are created first, so nested names such as "sub/inner" can be written in
    // one call.
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        writeBytes(root_ / relative, text);
    }

    const DirectoryEntry* find(const DirectoryListing& listing, const std::string& name) {
        const auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                                        [&](const DirectoryEntry& entry) { return entry.name == name; });
        // Gives nullptr when no entry has the name, so callers assert on it before dereferencing.
        return found == listing.entries.end() ? nullptr : &*found;
    }

    ScratchDir scratch_;
    // Members initialise in declaration order, so `scratch_` exists before `root_` reads its root;
    // swapping the two lines would read an unconstructed member.
    const fs::path root_ = scratch_.root();
};

}  // namespace

TEST_F(DirectoryWalk, ListsEntriesWithKindAndSizeFollowingLinks) {
    write("file.txt", "12345");
    write("sub/inner", "");
    // A backslash is an ordinary name character here and must come back in the listing unchanged.
    write("back\\slash", "x");
    fs::create_directory_symlink(root_ / "sub", root_ / "sub-link");
    fs::create_symlink(root_ / "file.txt", root_ / "file-link");
    // A dangling link is expected to be listed as neither a directory nor a regular file.
    fs::create_symlink(root_ / "nowhere", root_ / "broken");

    const auto listing = readDirectory(root_.string());
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries.size(), 6u);  // "." and ".." left out
    struct Expected {
        const char* name;
        bool isDirectory;
        bool isRegularFile;
    };
    for (const Expected& expected :
         {Expected{"file.txt", false, true}, Expected{"sub", true, false}, Expected{"back\\slash", false, true},
          Expected{"sub-link", true, false}, Expected{"file-link", false, true}, Expected{"broken", false, false}}) {
        const DirectoryEntry* entry = find(*listing, expected.name);
        ASSERT_NE(entry, nullptr) << expected.name;
        EXPECT_EQ(entry->isDirectory, expected.isDirectory) << expected.name;
        EXPECT_EQ(entry->isRegularFile, expected.isRegularFile) << expected.name;
    }
    EXPECT_EQ(find(*listing, "file.txt")->size, 5u);
    // The link reports its target's 5 bytes, because links are followed.
    EXPECT_EQ(find(*listing, "file-link")->size, 5u);
}

TEST_F(DirectoryWalk, MissingPathOrFileGivesNothing) {
    write("file.txt", "x");
    EXPECT_FALSE(readDirectory((root_ / "missing").string()));
    EXPECT_FALSE(readDirectory((root_ / "file.txt").string()));
    // An empty path is also expected to yield no listing.
    EXPECT_FALSE(readDirectory(""));
}

TEST_F(DirectoryWalk, JoinUsesOneSlash) {
    EXPECT_EQ(joinPath("a", "b"), "a/b");
    // Backslashes are kept as name characters, and exactly one slash joins the parts.
    EXPECT_EQ(joinPath("a\\b", "c\\d"), "a\\b/c\\d");
    EXPECT_EQ(joinPath(".", "x"), "./x");
}

TEST_F(DirectoryWalk, EachDirectoryIsEnteredOnceHoweverManyLinksLeadToIt) {
    // root/a/up -> root, root/a/self -> root/a, root/a/side -> root/b, root/b/back -> root/a.
    write("a/file", "");
    write("b/file", "");
    fs::create_directory_symlink(root_, root_ / "a" / "up");
    fs::create_directory_symlink(root_ / "a", root_ / "a" / "self");
    fs::create_directory_symlink(root_ / "b", root_ / "a" / "side");
    fs::create_directory_symlink(root_ / "a", root_ / "b" / "back");

    VisitedDirectories visited;
    int entered = 0;
    std::function<void(const std::string&)> walk = [&](const std::string& path) {
        const auto listing = readDirectory(path);
        // Cycles end here: `up`, `self` and `back` lead to directories already entered, and
        // `root/b` is refused once `side` has reached it. So the count is 3 whatever order the
        // entries come in.
        if (!listing || !visited.enter(listing->identity)) return;
        ++entered;
        for (const DirectoryEntry& entry : listing->entries) {
            // Links to directories also have `isDirectory` set, so recursion follows them.
            if (entry.isDirectory) walk(joinPath(path, entry.name));
        }
    };
    walk(root_.string());
    EXPECT_EQ(entered, 3);  // root, a and b
}

TEST_F(DirectoryWalk, KernelFileSystemsAreMarked) {
    EXPECT_FALSE(readDirectory(root_.string())->onKernelFileSystem);
    for (const char* kernel : {"/proc", "/sys"}) {
        const auto listing = readDirectory(kernel);
        // /proc or /sys may be absent, so only listings that open are checked.
        if (listing) {
            EXPECT_TRUE(listing->onKernelFileSystem) << kernel;
        }
    }
}
