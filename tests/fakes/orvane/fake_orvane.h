// An in-process fake Orvane server for tests: answers from fixture files and
// installed handlers, checks credentials and the organisation header, and
// records every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query, still escaped
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  int connection = 0;  // the connection it came on, numbered from 1
  std::string server_name{};  // the TLS server name its connection's handshake sent; empty: none
  std::chrono::steady_clock::time_point at;

  std::string Header(std::string_view name) const;  // first value, or empty
  std::vector<std::string> Headers(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view key) const;
  std::set<std::string> QueryKeys() const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Close the connection without an answer (a connection error for the client).
  bool drop = false;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Sends the body piece by piece in place of `body`, asking until it answers
  // an empty piece: chunked, unless `headers` carry a Content-Length.
  std::function<std::string()> stream{};

  static Reply JSON(int status, std::string body);
};

// Answers a request, or returns nothing to let the next handler or the
// fixtures answer.
using Handler = std::function<std::optional<Reply>(const RecordedRequest&)>;

// What a fixture route matches and answers.
struct Route {
  std::string method;
  std::string path;
  std::map<std::string, std::vector<std::string>> query{};  // every key listed must have these values
  std::optional<int64_t> org{};  // the "X-Orvane-Org-Id" the request must carry; 0: none
  Reply reply{};
};

class FakeOrvane {
 public:
  struct Options {
    // Credentials a request must carry ("Authorization"); none set: anything passes.
    std::string user{};
    std::string password{};
    std::string token{};
    // Organisations a request may name; empty: any.
    std::set<int64_t> orgs{};
    // Serve https with this certificate and key (PEM).
    std::string tls_cert_pem{};
    std::string tls_key_pem{};
  };

  FakeOrvane();
  explicit FakeOrvane(Options options);
  ~FakeOrvane();
  FakeOrvane(const FakeOrvane&) = delete;
  FakeOrvane& operator=(const FakeOrvane&) = delete;

  // Routes of a fixture file: {"routes": [{"method", "path", "query", "org",
  // "status", "headers", "body" (any JSON) or "bodyText" (raw)}]}.
  void LoadFixture(const std::string& path);
  // A fixture of the fixtures directory by area name ("search").
  void LoadArea(const std::string& area);
  void AddRoute(Route route);
  // Handlers are asked before the routes, the last installed first.
  void Handle(Handler handler);

  std::string Host() const;  // "127.0.0.1:port"
  std::string URL() const;   // "http://127.0.0.1:port"
  int Port() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fixtures directory of the source tree.
std::string FixturesDir();

}  // namespace fakes
