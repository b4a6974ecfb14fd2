// Times list_dir's recursive listing on a generated tree of about 50,000 entries against
// `find` over the same tree (the reference), measured in the same run: the registered handler,
// which stops once its output passes the executor's limit, and a second peer that gathers the
// whole listing with listDirTool, writes it and only then cuts it to the same limit, each with its
// peak memory. With a directory argument (such as /) it lists that directory instead.
// Usage: list_dir_bench [directory]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/child_run.h"
#include "platform/utf8_text.h"
#include "tools_and_memory/file_tools.h"
#include "tools_and_memory/tool_executor.h"

namespace fs = std::filesystem;

namespace {

// A letter and a number; built by appending, which keeps g++ 12's -Wrestrict false alarm quiet.
std::string numbered(char letter, int number) {
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::string scratch;
    if (argc > 1) {
        root = argv[1];
    } else {
        scratch = (fs::temp_directory_path() / "qvl-bench-list-XXXXXX").string();
        if (::mkdtemp(scratch.data()) == nullptr) return 1;
        root = scratch;
        for (int d = 0; d < 500; ++d) {
            const fs::path dir = fs::path(root) / numbered('d', d / 20) / numbered('s', d);
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) std::ofstream(dir / (numbered('f', f) + ".txt")) << "x";
        }
    }
    const nlohmann::json args = {{"path", root}, {"recursive", true}};
    const std::string find = "find '" + root + "' > /dev/null 2>&1";
    (void)std::system(find.c_str());  // warm the cache

    const ChildRun reference = inChild([&] { (void)std::system(find.c_str()); });
    const ChildRun streamed =
        inChild([&] { truncateOutput(toValidUtf8(listDirToolHandler(args)), kMaxToolOutputBytes); });
    const ChildRun gathered =
        inChild([&] { truncateOutput(toValidUtf8(listDirTool(args).dump()), kMaxToolOutputBytes); });
    std::cout << "list_dir recursive of " << root << ": find " << reference.seconds * 1000 << " ms; handler "
              << streamed.seconds * 1000 << " ms, " << streamed.peakMegabytes << " MB peak (ratio to find "
              << streamed.seconds / reference.seconds << "); gathered then cut " << gathered.seconds * 1000 << " ms, "
              << gathered.peakMegabytes << " MB peak (ratio to find " << gathered.seconds / reference.seconds
              << "); handler against gathered " << streamed.seconds / gathered.seconds << "\n";
    if (!scratch.empty()) fs::remove_all(scratch);
    return 0;
}
