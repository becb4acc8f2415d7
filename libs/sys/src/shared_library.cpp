/*
 * Loads shared libraries and looks up their symbols, ending the process with status 1 and a
 * message on stderr when either fails, so callers get no null pointer.
 */
#include "sys/shared_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace sys {

void* open_library(const char* name, const char* what) {
    // RTLD_NOW makes unresolved functions fail here and not at a later call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "dorvane: cannot load %s %s: %s\n", what, name, ::dlerror());
        std::_Exit(1);
    }
    return handle;
}

void* library_symbol(void* library, const char* name, const char* what, const char* symbol) {
    void* found = ::dlsym(library, symbol);
    if (found == nullptr) {
        std::fprintf(stderr, "dorvane: %s %s has no %s\n", what, name, symbol);
        std::_Exit(1);
    }
    return found;
}

}  // namespace sys
