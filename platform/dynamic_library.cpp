#include "platform/dynamic_library.h"

#include <dlfcn.h>

void DynamicLibrary::Closer::operator()(void* handle) const {
    dlclose(handle);
}

DynamicLibrary DynamicLibrary::open(const std::string& path, std::string* error) {
    DynamicLibrary library;
    library.handle_.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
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
