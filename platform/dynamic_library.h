#pragma once
// An opened shared library: loads it, looks up its exports, and closes it when the last owner
// lets go unless it was asked to stay loaded.

#include <memory>
#include <string>

class DynamicLibrary {
public:
    DynamicLibrary() = default;

    // Loads the library at path with every symbol resolved now and none made global, so a
    // library with unresolved symbols fails here rather than on a later call. path should hold a
    // '/': a bare file name would be searched for on the system's library path. On failure the
    // result is empty and error (when given) holds the loader's reason.
    static DynamicLibrary open(const std::string& path, std::string* error = nullptr);

    bool isOpen() const { return handle_ != nullptr; }

    // The address of the exported symbol, or null when the library does not export it.
    void* symbol(const char* name) const;

    // From now on the library stays loaded until the process ends, even when this object goes:
    // code of it may still run during static destruction (handlers held by singletons).
    void keepLoadedUntilExit() { handle_.get_deleter().keepLoaded = true; }

    // Identifies the loaded library: opening one file twice gives the same value.
    const void* nativeHandle() const { return handle_.get(); }

private:
    struct Closer {
        bool keepLoaded;  // false: unique_ptr value-initialises its deleter
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Closer> handle_;
};
