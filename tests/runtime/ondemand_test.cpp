// libcurl and utf8proc through the on-demand entry points: not loaded before
// the first call, every kind of option argument and information pointer
// forwarded, and a library that cannot be loaded fails its calls with a
// message naming it.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <utf8proc.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/orvane/fake_orvane.h"
#include "runtime/ondemand/loader.h"

namespace {

// Tells whether a library is mapped into this process, using the Linux memory map. A part of the
// name is enough, so directory and version suffix don't matter.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream ss;
  ss << maps.rdbuf();
  return ss.str().find(name) != std::string::npos;
}

// Write callback for libcurl, with out being the string set as CURLOPT_WRITEDATA. It must return
// the full byte count, as libcurl treats a smaller one as a write error and aborts the transfer.
// It may run several times for one body, hence the append.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(OnDemand, CurlLoadsOnItsFirstCallAndForwardsEveryArgumentKind) {
  // Has to come before the first libcurl call, and holds if nothing earlier in the process has
  // used the library. The utf8proc test below has the same condition.
  ASSERT_FALSE(Mapped("libcurl")) << "libcurl was loaded at start-up";
  fakes::FakeOrvane server;
  fakes::Route route;
  route.method = "GET";
  route.path = "/api/health";
  route.reply = fakes::Reply::JSON(200, R"({"ok":true})");
  server.AddRoute(route);

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Mapped("libcurl"));
  std::string body;
  // libcurl keeps a pointer to this list and does not copy it, so it is freed after the transfer.
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: 1");
  const std::string url = server.URL() + "/api/health";
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);                  // string
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers), CURLE_OK);               // list
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);            // function
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);                  // pointer
  // The option argument is variadic, so the compiler converts nothing: the value must already be a
  // long, and the size limit below a curl_off_t. That limit, 1 << 20, is 1048576 bytes, far above
  // the short reply.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L), CURLE_OK);                      // long
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 20), CURLE_OK);  // off_t
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  // Must be a long, because libcurl writes one through the pointer.
  long code = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code), CURLE_OK);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, R"({"ok":true})");
  ASSERT_EQ(server.Requests().size(), 1u);
  // Seeing the header at the server proves that the list arrived intact, beyond the option merely
  // being accepted.
  EXPECT_EQ(server.Requests()[0].Header("X-Probe"), "1");

  // An option the library refuses still comes back as its own error.
  EXPECT_EQ(curl_easy_setopt(h, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999), 1L), CURLE_UNKNOWN_OPTION);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

TEST(OnDemand, Utf8procLoadsOnItsFirstCall) {
  ASSERT_FALSE(Mapped("libutf8proc")) << "utf8proc was loaded at start-up";
  // A plain e followed by a combining acute accent, which composing must merge into the single
  // character U+00E9.
  const std::string decomposed = "cafe\u0301";
  utf8proc_uint8_t* composed = nullptr;
  // The length is passed explicitly, so the input needs no terminator. A negative result is an
  // error code, which is why n is checked before it is used as a size.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(decomposed.data()),
                   static_cast<utf8proc_ssize_t>(decomposed.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  EXPECT_TRUE(Mapped("libutf8proc"));
  ASSERT_GE(n, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(n)), "caf\u00e9");
  // utf8proc allocates the result with malloc and leaves it to the caller to free.
  std::free(composed);
}

TEST(OnDemand, MissingLibraryFailsItsCallsWithItsName) {
  // Creating the object for a missing library is harmless. The failure shows when a symbol is
  // asked for: the result is null, and Error then gives the reason.
  ondemand::Library missing("libstockwright-missing.so.0");
  EXPECT_EQ(missing.Symbol("anything"), nullptr);
  EXPECT_NE(missing.Error().find("cannot load libstockwright-missing.so.0"), std::string::npos) << missing.Error();
}

}  // namespace
