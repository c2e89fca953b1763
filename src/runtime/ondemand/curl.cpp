// libcurl's entry points that the program calls, loaded on the first one.
#include <cstdarg>

#include <curl/curl.h>

#include "runtime/ondemand/loader.h"

namespace {
// Shared by the forwarding entries and by the two handwritten variadic functions, which look up
// their symbols through it.
ondemand::Library curl(CURL_SONAME);
}  // namespace

// The fourth argument is a result that libcurl's callers already test for: null for handles and
// lists, an error code of the matching enum elsewhere, and void() where nothing is returned.
ONDEMAND_FORWARD(curl, CURLcode, curl_global_init, CURLE_FAILED_INIT, (long flags), (flags))
ONDEMAND_FORWARD(curl, CURL*, curl_easy_init, nullptr, (void), ())
ONDEMAND_FORWARD(curl, CURLcode, curl_easy_perform, CURLE_FAILED_INIT, (CURL * h), (h))
ONDEMAND_FORWARD(curl, void, curl_easy_cleanup, void(), (CURL * h), (h))
ONDEMAND_FORWARD(curl, void, curl_easy_reset, void(), (CURL * h), (h))
ONDEMAND_FORWARD(curl, const char*, curl_easy_strerror, curl.Error().c_str(), (CURLcode c), (c))
ONDEMAND_FORWARD(curl, CURLM*, curl_multi_init, nullptr, (void), ())
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_cleanup, CURLM_INTERNAL_ERROR, (CURLM * m), (m))
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_add_handle, CURLM_INTERNAL_ERROR, (CURLM * m, CURL* h), (m, h))
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_remove_handle, CURLM_INTERNAL_ERROR, (CURLM * m, CURL* h), (m, h))
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_perform, CURLM_INTERNAL_ERROR, (CURLM * m, int* running), (m, running))
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_poll, CURLM_INTERNAL_ERROR,
                 (CURLM * m, struct curl_waitfd* fds, unsigned int n, int timeout, int* ret), (m, fds, n, timeout, ret))
ONDEMAND_FORWARD(curl, CURLMcode, curl_multi_wakeup, CURLM_INTERNAL_ERROR, (CURLM * m), (m))
ONDEMAND_FORWARD(curl, CURLMsg*, curl_multi_info_read, nullptr, (CURLM * m, int* left), (m, left))
ONDEMAND_FORWARD(curl, struct curl_slist*, curl_slist_append, nullptr, (struct curl_slist * l, const char* s), (l, s))
ONDEMAND_FORWARD(curl, void, curl_slist_free_all, void(), (struct curl_slist * l), (l))
ONDEMAND_FORWARD(curl, void, curl_free, void(), (void* p), (p))
ONDEMAND_FORWARD(curl, CURLU*, curl_url, nullptr, (void), ())
ONDEMAND_FORWARD(curl, void, curl_url_cleanup, void(), (CURLU * u), (u))
ONDEMAND_FORWARD(curl, CURLUcode, curl_url_get, CURLUE_OUT_OF_MEMORY,
                 (CURLU * u, CURLUPart what, char** part, unsigned int flags), (u, what, part, flags))
ONDEMAND_FORWARD(curl, CURLUcode, curl_url_set, CURLUE_OUT_OF_MEMORY,
                 (CURLU * u, CURLUPart what, const char* part, unsigned int flags), (u, what, part, flags))

// The option's type decides the one argument that follows it.
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  // Variadic arguments cannot be passed on through a fixed parameter list, so this function is
  // written by hand. The static keeps the result of a single lookup, made thread-safe by the
  // language; a null result is kept too, so later calls fail in the same way.
  static auto* const real = reinterpret_cast<Real>(curl.Symbol("curl_easy_setopt"));
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  // libcurl numbers its options in blocks of 10000 by argument type, so the tests must run in
  // ascending order. CURLOPT_TIMEOUT is 13 and reads a long, CURLOPT_URL is 10002 and reads a
  // pointer, CURLOPT_WRITEFUNCTION is 20011 and reads a function pointer. Callers must pass
  // exactly that type: a plain int for a long option is undefined behaviour.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = real(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = real(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = real(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    // curl_off_t has 64 bits and can be wider than long, so these options need a branch of their
    // own.
    rc = real(h, option, va_arg(ap, curl_off_t));
  } else {
    // Blob options take a pointer to a curl_blob structure.
    rc = real(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every kind of information is answered through a pointer.
extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  using Real = CURLcode (*)(CURL*, CURLINFO, ...);
  // Looked up once and kept, as in curl_easy_setopt; the null test comes before va_start, so the
  // early return owes no va_end.
  static auto* const real = reinterpret_cast<Real>(curl.Symbol("curl_easy_getinfo"));
  if (!real) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  // Whether the caller passes a long*, a double* or a char**, a single pointer is read and handed
  // on unchanged; libcurl picks the pointed-to type from info.
  CURLcode rc = real(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}
