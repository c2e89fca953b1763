/*
 * Opens a shared library at most once and looks up its functions by name, keeping the text of the
 * first failure for Error().
 */
#include "runtime/ondemand/loader.h"

#include <dlfcn.h>

namespace ondemand {

void Library::Load() {
  std::call_once(once_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = dlerror();
      error_ = std::string("cannot load ") + soname_ + ": " + (why ? why : "unknown error");
    }
  });
}

void* Library::Symbol(const char* name) {
  Load();
  // A failed load is not tried again, so later lookups return null too.
  if (!handle_) return nullptr;
  void* fn = dlsym(handle_, name);
  if (!fn) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    if (error_.empty()) error_ = std::string("cannot find ") + name + " in " + soname_;
  }
  return fn;
}

const std::string& Library::Error() {
  Load();
  return error_;
}

}  // namespace ondemand
