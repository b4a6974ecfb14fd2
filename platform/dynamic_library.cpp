#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

void DynamicLibrary::Closer::operator()(void* handle) const {
    if (!keepLoaded) dlclose(handle);
}

DynamicLibrary DynamicLibrary::open(const std::string& path, std::string* error) {
    DynamicLibrary library;
    // The loader knows a loaded library by the name it was opened under: a relative name would
    // find a library still loaded from another working directory instead of this file.
    std::error_code ec;
    std::string name = path;
    if (path.find('/') != std::string::npos) {
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (!ec) name = absolute.string();
    }
    library.handle_.reset(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library.handle_ && error) {
        // dlerror() is kept per thread, so this reads the reason of the dlopen just above.
        const char* reason = dlerror();
        *error = reason ? reason : "unknown error";
    }
    return library;
}

void* DynamicLibrary::symbol(const char* name) const {
    if (!handle_) return nullptr;
    return dlsym(handle_.get(), name);
}
