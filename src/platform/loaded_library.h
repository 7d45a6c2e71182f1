#pragma once
// A shared library opened when it is first needed instead of linked, so that
// a program that never needs it does not map it: its functions are taken by
// name into typed pointers. The library stays open for the whole process.
#include <dlfcn.h>

#include <string>

namespace platform {

class loaded_library {
public:
    explicit loaded_library(const char* soname) : soname_(soname), handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) missing_ = dlerror();
    }

    // Sets `to` to the library's symbol `name`, or to null, and then the
    // library counts as missing.
    template <typename T>
    void take(T& to, const char* name) {
        to = handle_ != nullptr ? reinterpret_cast<T>(dlsym(handle_, name)) : nullptr;
        if (to == nullptr && missing_.empty()) missing_ = soname_ + " has no " + name;
    }

    // Why the library or one of its symbols could not be had; empty when all could.
    const std::string& missing() const { return missing_; }

private:
    std::string soname_;
    void* handle_;
    std::string missing_;
};

}  // namespace platform
