// Shared libraries loaded on their first call instead of at start-up: the
// entry points of the library are defined here and forward to it, so the
// process starts without the library and its dependencies.
#pragma once

#include <mutex>
#include <string>

namespace ondemand {

// The library's function `name`, loaded once with its soname; null when the
// library or the function cannot be had (Error() then says why).
class Library {
 public:
  explicit Library(const char* soname) : soname_(soname) {}
  void* Symbol(const char* name);
  // Why the library or a function could not be loaded; empty when it could.
  const std::string& Error();

 private:
  void Load();
  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace ondemand

// Defines the forwarding entry point NAME of LIB: it calls the library's own
// function, or returns FAIL when that cannot be loaded.
#define ONDEMAND_FORWARD(LIB, RET, NAME, FAIL, PARAMS, ARGS)                                  \
  extern "C" RET NAME PARAMS {                                                              \
    static auto* const real = reinterpret_cast<RET(*) PARAMS>((LIB).Symbol(#NAME));          \
    if (!real) return FAIL;                                                                 \
    return real ARGS;                                                                       \
  }
