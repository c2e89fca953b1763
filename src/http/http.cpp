/*
 * Sends HTTP requests through libcurl and returns the answers, with small helpers for header
 * fields, URLs, status phrases and Base64. A request passes from RoundTrip to Follow, which calls
 * Send for one exchange and decides whether a redirect leads to another. Send borrows a curl
 * handle pair from the client's pool, sets it up from nothing, drives it until it finishes or the
 * context stops it, and hands it back unless the call ended early or was cut off. The callbacks
 * run inside Send and write into objects on its stack, so those must outlive the transfer.
 */
#include "http/http.h"
#include "core/text.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <stop_token>

#include <fmt/format.h>

#include "core/limits.h"
#include "core/sync.h"
#include "core/syserror.h"

namespace transport {

namespace {

using core::EqualFold;

// libcurl's global setup must come before its handles are used; the flag lets several threads
// construct clients at once and still run it a single time.
std::once_flag curl_once;

void InitCurl() {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Deleting first removes fields under other spellings too, and the new field goes to the end of
// the list instead of the old one's place.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::SetAll(std::string_view name, std::vector<std::string> values) {
  Del(name);
  for (auto& v : values) fields_.emplace_back(std::string(name), std::move(v));
}

void Headers::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  // Drops every field of that name, whatever its case, and keeps the order of the others; a name
  // that is not there changes nothing.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// An empty result can mean a missing field or a field with an empty value; Has tells them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

// Upper-cases the first letter and those after a "-", and lower-cases the rest: "content-TYPE"
// gives "Content-Type". A name holding a blank, a control character or a colon comes back
// untouched.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out)
    if (c == ' ' || static_cast<unsigned char>(c) < 0x21 || c == ':') return out;  // not a token: unchanged
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Decides the case of the next character, so a "-" makes the letter after it upper case.
    upper = c == '-';
  }
  return out;
}

// Turns three bytes into four characters of six bits: "Man" gives "TWFu". One byte left over gives
// two characters and "==", two give three characters and "=": "M" is "TQ==", "Ma" is "TWE=". Empty
// input gives empty output.
std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2, because the unsigned subtraction would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to uint8_t matter: a char may be signed, and a byte above 0x7F would otherwise
    // spread its sign over the higher bits.
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint8_t(data[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A multi handle with one easy handle: the multi handle keeps the connection
// cache, so a slot taken again reuses its connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() {
    // Either call can give null; Pool::Take checks both and drops such a slot, and the destructor
    // copes with a half-made one.
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    // The easy handle goes before the multi handle it was used with, the order libcurl asks for.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The idle slots of one client, guarded by mu. A slot in use is not listed here: it belongs to the
// Send that took it, so no two transfers share a handle.
struct HTTPClient::Pool {
  core::Mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the slot given back last, whose connections are the least likely to have been
        // closed by the server meanwhile.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    // Made outside the lock, so that other transfers do not wait for curl's setup.
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }
  void Give(std::unique_ptr<Slot> s, size_t max) {
    std::lock_guard lock(mu);
    // When the list is full the slot stays in the parameter and is destroyed with it, which closes
    // its cached connections. A max of 0 therefore keeps nothing.
    if (idle.size() < max) idle.push_back(std::move(s));
  }
};

HTTPClient::HTTPClient(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  InitCurl();
}

HTTPClient::~HTTPClient() = default;

namespace {

// What the two callbacks share with Send: where the answer goes, how many body bytes it may hold,
// and whether the cap stopped it.
struct Transfer {
  Response* resp = nullptr;
  std::uint64_t limit = 0;
  bool too_large = false;
};

// Returning less than it was handed makes curl abort with a write error, so too_large records the
// real reason for Send. The body never grows past limit, so the subtraction cannot wrap: with a
// limit of 10 and 7 bytes stored, a chunk of 3 fits and one of 4 is refused whole.
size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // curl hands over decoded bytes: the cap counts the decompressed size.
  if (size * n > t->limit - t->resp->body.size()) {
    t->too_large = true;
    return 0;
  }
  t->resp->body.append(data, size * n);
  return size * n;
}

// Called by curl once per header line, status line and closing blank line included. It returns the
// full size even for lines it skips, since a smaller number would abort the transfer.
size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue): forget the earlier one.
    t->resp->headers = Headers();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the header block lands here, as does anything else without a colon.
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp->headers.Add(CanonicalHeaderKey(name), std::string(value));
  return size * n;
}

// Wraps a string for curl's blob options. CURL_BLOB_COPY makes curl take its own copy, and the
// const_cast only satisfies the field's type.
struct CurlBlob {
  curl_blob blob{};
  explicit CurlBlob(const std::string& s) {
    blob.data = const_cast<char*>(s.data());
    blob.len = s.size();
    blob.flags = CURL_BLOB_COPY;
  }
};

// The dial of one transfer: curl skips its own name lookup and connect and
// takes the socket the dialer made for the URL's host and port.
struct DialState {
  const ClientOptions* options = nullptr;
  const core::Context* ctx = nullptr;
  std::string address;
  std::optional<core::Error> error;
};

// Stands in for curl's socket creation. The address curl passes is ignored, because Send points it
// at a placeholder, and the dialer gets the URL's real host and port. The callback can report only
// a bad socket, so the dialer's error is kept in DialState for Send to return.
curl_socket_t OpenSocket(void* user, curlsocktype purpose, curl_sockaddr*) {
  auto* d = static_cast<DialState*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = d->options->dial(*d->ctx, d->address);
  if (!fd) {
    d->error = fd.error();
    return CURL_SOCKET_BAD;
  }
  return *fd;
}

// The dialed socket finished a non-blocking connect, so a connect() that
// this libcurl still makes on it succeeds at once.
int SocketReady(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Falls back to a cancellation error when the context gives none, so callers always have an error
// to return.
core::Error ContextError(const core::Context& ctx) {
  auto e = ctx.Err();
  return e ? *e : core::Error(core::kCanceled);
}

using CurlURL = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The parsed URL, or none when it does not parse.
CurlURL ParsedURL(const std::string& url) {
  CurlURL u(curl_url(), curl_url_cleanup);
  // With no flags, curl refuses text without a scheme as well as schemes it does not know.
  if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) u.reset();
  return u;
}

// Copies one part out of the parsed URL and frees curl's own string. A part the URL lacks gives
// none; CURLU_DEFAULT_PORT makes an absent port come back as the scheme's default.
std::optional<std::string> URLPart(const CurlURL& u, CURLUPart what, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u.get(), what, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// An https request sent to a host under another TLS server name: curl asks
// for the URL with the server name as its host, so that the handshake names
// it (and a certificate is checked against it), while the connection goes to
// the URL's own host and port and the Host header keeps naming them.
struct ServerNamed {
  std::string url;          // the URL curl is given
  std::string host_header;  // "host[:port]" of the request's URL
  std::string connect_to;   // "name:port:host:port"
};

// Gives none when no renaming is needed: the URL is not https, or its host already is the name.
// For host "a" without a port and name "b", curl gets a URL with host "b", host_header is "a" and
// connect_to is "b:443:a:443".
core::Result<std::optional<ServerNamed>> WithServerName(const std::string& url, const std::string& name) {
  CurlURL u = ParsedURL(url);
  if (!u) return core::Failf("invalid URL {:?}", url);
  auto scheme = URLPart(u, CURLUPART_SCHEME);
  auto host = URLPart(u, CURLUPART_HOST);
  auto port = URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !EqualFold(*scheme, "https") || !host || !port || EqualFold(*host, name)) return std::nullopt;
  ServerNamed out;
  out.host_header = *host;
  // Asked without the default-port flag, so the Host header names a port only if the URL did.
  if (auto given = URLPart(u, CURLUPART_PORT)) out.host_header += ":" + *given;
  // Overwrites the host in the parsed URL; host and port of the original had to be read before
  // this.
  if (curl_url_set(u.get(), CURLUPART_HOST, name.c_str(), 0) != CURLUE_OK)
    return core::Failf("invalid TLS server name {:?}", name);
  auto renamed = URLPart(u, CURLUPART_URL);
  // Read back from curl instead of using name directly, so that connect_to matches the host as
  // curl spells it in the URL.
  auto renamed_host = URLPart(u, CURLUPART_HOST);
  if (!renamed || !renamed_host) return core::Failf("invalid TLS server name {:?}", name);
  out.url = std::move(*renamed);
  out.connect_to = *renamed_host + ":" + *port + ":" + *host + ":" + *port;
  return out;
}

// A Location resolved against the URL of the request it answered.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CurlURL u = ParsedURL(base);
  // Setting a URL on a handle that already holds one resolves a relative reference against it; an
  // absolute one replaces it.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return URLPart(u, CURLUPART_URL);
}

// Scheme and lower-case host:port (default port filled in) of an absolute URL.
std::optional<std::pair<std::string, std::string>> Origin(const std::string& url) {
  CurlURL u = ParsedURL(url);
  if (!u) return std::nullopt;
  auto scheme = URLPart(u, CURLUPART_SCHEME);
  auto host = URLPart(u, CURLUPART_HOST);
  auto port = URLPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::string authority = *host + ":" + *port;
  for (char& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::pair(*scheme, authority);
}

// Other 3xx answers, such as 304, are final and go to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

const core::Sentinel kURLError{"url error"};

// A linear search over the table. The views point at string literals, so they stay valid for the
// whole run.
std::string_view StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return {};
}

core::Result<Response> HTTPClient::RoundTrip(const core::Context& ctx, Request& req) {
  auto resp = Follow(ctx, req);
  // Size-limit errors are left unmarked, since an answer did arrive. Other failures get the mark,
  // including redirects that Follow refuses and cancelled calls.
  if (!resp && !resp.error().Is(core::kLimitExceeded)) resp.error().SetSentinel(kURLError);
  return resp;
}

core::Result<Response> HTTPClient::Follow(const core::Context& ctx, Request& req) {
  // With redirects turned off, a 3xx answer is returned to the caller like any other.
  if (options_.max_redirects <= 0) return Send(ctx, req);
  // Works on a copy, so the caller's request keeps its URL, method, body and headers however many
  // hops follow.
  Request hop = req;
  for (int redirects = 0;; ++redirects) {
    std::string location;
    auto resp = Send(ctx, hop, &location);
    // A redirect status without a usable Location also ends here, as an ordinary answer.
    if (!resp || !IsRedirect(resp->status) || location.empty()) return resp;
    // Tested after the answer came, so a limit of 10 allows 11 requests: the first one and ten
    // redirects. The eleventh redirect is the error.
    if (redirects == options_.max_redirects)
      return core::Failf("{} {}: stopped after {} redirects", req.method, req.url, options_.max_redirects);
    auto from = Origin(hop.url);
    auto to = Origin(location);
    if (!from || !to) return core::Failf("{} {}: redirect to an invalid URL {:?}", req.method, req.url, location);
    if (to->first != "http" && to->first != "https")
      return core::Failf("{} {}: redirect to an unsupported scheme {:?}", req.method, req.url, to->first);
    if (from->first == "https" && to->first == "http")
      return core::Failf("{} {}: refusing a redirect from https to http ({})", req.method, req.url, location);
    // The comparison includes the port, so another port on the same host counts as another server.
    // Removed headers stay removed for later hops, even if one leads back to the first host.
    if (from->second != to->second) {
      // Credentials and per-server settings stay with the host they were configured for.
      for (const char* name : {"Authorization", "Cookie", "X-Orvane-Org-Id"}) hop.headers.Del(name);
      for (const auto& name : hop.host_headers) hop.headers.Del(name);
    }
    // 303, and 301/302 after a POST, are followed with a GET without body.
    if (resp->status == 303 ? hop.method != "HEAD" : (resp->status <= 302 && hop.method == "POST")) {
      // The content headers go with the body they described. Under 307 and 308 this block is
      // skipped, so method and body are sent again unchanged.
      hop.method = "GET";
      hop.body.reset();
      hop.headers.Del("Content-Type");
      hop.headers.Del("Content-Length");
    }
    // Done last, because the checks above compare the old URL with the new one.
    hop.url = std::move(location);
  }
}

core::Result<Response> HTTPClient::Send(const core::Context& ctx, const Request& req, std::string* location) {
  if (ctx.Done()) return core::Fail(ContextError(ctx));
  std::optional<ServerNamed> named;
  if (options_.tls && !options_.tls->server_name.empty()) {
    auto n = WithServerName(req.url, options_.tls->server_name);
    if (!n) return core::Fail(n.error().Wrapf("{} {}", req.method, req.url));
    named = std::move(*n);
  }
  // From here on the slot is owned by this call: a return before Give destroys it together with
  // its connections.
  auto slot = pool_->Take();
  if (!slot) return core::Failf("{} {}: cannot start an HTTP transfer", req.method, req.url);
  CURL* h = slot->easy;
  // Clears the options of the previous transfer, whose pointers led into a stack frame that is
  // gone. The connections kept by the multi handle survive.
  curl_easy_reset(h);

  Response resp;
  const std::uint64_t limit = core::MaxAnswerBytes();
  Transfer t{&resp, limit};
  curl_easy_setopt(h, CURLOPT_URL, named ? named->url.c_str() : req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // paths are sent as the caller escaped them
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  // An announced length past the cap fails before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(limit, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - core::Context::Clock::now());
    // curl reads a timeout of 0 as no limit, so it must not be passed on. The cast cuts off
    // fractions: 0.4 ms left counts as 0 and fails here.
    if (left.count() <= 0) return core::Fail(ContextError(ctx));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl that no body follows, even when the answer's Content-Length announces one;
    // changing just the method word would leave it waiting.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    // Replaces only the method word. A PUT with a body runs as the POST transfer set up below, and
    // a DELETE without one runs like a GET.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // The explicit size lets the body hold zero bytes. curl does not copy POSTFIELDS, so req.body
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  } else if (req.method == "POST") {
    // Without post data curl would read the body from its read callback, by default standard
    // input, so an empty body of length 0 is given.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  DialState dial{&options_, &ctx, {}, std::nullopt};
  curl_slist* connect_to = nullptr;
  if (options_.dial) {
    auto origin = Origin(req.url);
    if (!origin) return core::Failf("{} {}: invalid URL", req.method, req.url);
    // Taken from the request's own URL, not the renamed one, so the dialer reaches the real host
    // while the handshake names the TLS server name.
    dial.address = origin->second;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &dial);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, SocketReady);
    // No name lookup here: the dialer's end resolves the host.
    connect_to = curl_slist_append(nullptr, "::127.0.0.1:");
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  } else if (named) {
    connect_to = curl_slist_append(nullptr, named->connect_to.c_str());
    // curl keeps the pointer without copying the list, which is why it is freed only after the
    // transfer.
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);
  }

  // TLS settings of this client.
  std::optional<CurlBlob> ca, cert, key;
  // CA, certificate and key are chosen separately, so a certificate given as text can go with a
  // key from a file. Without a CA setting curl keeps its default roots.
  if (const auto& tls = options_.tls) {
    if (tls->insecure_skip_verify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (tls->ca_pem) {
      ca.emplace(*tls->ca_pem);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca->blob);
    } else if (!tls->ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, tls->ca_file.c_str());
    }
    if (tls->cert_pem) {
      cert.emplace(*tls->cert_pem);
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert->blob);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!tls->cert_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, tls->cert_file.c_str());
    }
    if (tls->key_pem) {
      key.emplace(*tls->key_pem);
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key->blob);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!tls->key_file.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLKEY, tls->key_file.c_str());
    }
  }

  for (const auto& [name, value] : req.headers.All())
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      // Only this list exists yet; the header list is built after all fields have passed the
      // check.
      curl_slist_free_all(connect_to);
      return core::Failf("{} {}: invalid header field {:?}", req.method, req.url, name);
    }
  curl_slist* headers = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : req.headers.All()) {
    // In curl's list "Name:" removes a header, while "Name;" sends it with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
    if (EqualFold(name, "Expect")) has_expect = true;
  }
  // An entry without a value stops curl from adding "Expect: 100-continue" to larger bodies by
  // itself, which could hold the body back while it waits for the server.
  if (!has_expect) headers = curl_slist_append(headers, "Expect:");
  if (named && !req.headers.Has("Host")) headers = curl_slist_append(headers, ("Host: " + named->host_header).c_str());
  // curl would label a body it was given as a form.
  if (!req.headers.Has("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Declared before the stop callback, so it is destroyed after it; the callback may run on
    // another thread.
    std::atomic<bool> stop{false};
    CURLM* multi = slot->multi;
    // If the stop was already requested, the callback runs right here. Its destructor waits for a
    // callback still running, so the multi handle is not touched once this block is left and the
    // slot moves on.
    std::stop_callback wake(ctx.StopToken(), [&] {
      stop = true;
      curl_multi_wakeup(multi);
    });
    curl_multi_add_handle(multi, h);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          // Copied out now, because the message is invalid once the handle is removed.
          result = msg->data.result;
          done = true;
        }
      }
      // Checked before stop, so a transfer that has just finished counts as finished even when a
      // cancellation arrives at the same moment.
      if (done || running == 0) break;
      if (stop) {
        cancelled = true;
        break;
      }
      // Sleeps until there is traffic, a curl timer or a wakeup, at most one second. A wakeup sent
      // just before the call is not lost: it makes this poll return at once.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (stop) {
        cancelled = true;
        break;
      }
    }
    // Needed before the slot can be used again. The connection stays in the multi handle's cache.
    curl_multi_remove_handle(multi, h);
  }
  curl_slist_free_all(headers);
  if (connect_to) {
    // Clears the pointer before the list behind it is freed, so the easy handle does not keep a
    // dangling one.
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, nullptr);
    curl_slist_free_all(connect_to);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Release the blobs' copies and the header list before the slot is reused.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);

  // curl's own timer is set from the deadline and may fire just before it.
  bool deadline_passed = result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline() &&
                         core::Context::Clock::now() + std::chrono::milliseconds(50) >= *ctx.Deadline();
  // The timeout was cut to whole milliseconds: with 1000.7 ms left, curl stops after 1000, before
  // the context has ended. The 50 ms margin still reports that as the deadline, while a connect
  // timeout well ahead of it stays an ordinary timeout.
  if (deadline_passed && !ctx.Done()) {
    return core::Fail(core::Error(core::kDeadlineExceeded).Wrapf("{} {}", req.method, req.url));
  }
  if (cancelled || (result != CURLE_OK && ctx.Done())) {
    // A cancelled transfer leaves its connection in an unknown state: drop the slot.
    return core::Fail(ContextError(ctx).Wrapf("{} {}", req.method, req.url));
  }
  // Everything needed from the handle is read before Give, after which another thread may already
  // be using it.
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  // Only filled for Follow. The string belongs to the easy handle, so it is copied into location.
  if (result == CURLE_OK && location) {
    char* next = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      // curl resolved it against the URL it was given; a server-named one
      // resolves against the request's own.
      std::optional<std::string> own;
      if (named) own = ResolveLocation(req.url, resp.headers.Get("Location"));
      *location = own ? std::move(*own) : std::string(next);
    }
  }
  // Slots of failed transfers come back too, as long as neither the context nor the deadline ended
  // them.
  pool_->Give(std::move(slot), options_.max_idle);
  // Tested before the general failure, since a body stopped by WriteBody shows up in result as a
  // mere write error.
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED)
    return core::Fail(core::SizeError(fmt::format("answer of {} {}", req.method, req.url), limit));
  // The dialer's own error says more than curl's message about a failed connection.
  if (result != CURLE_OK && dial.error) return core::Fail(dial.error->Wrapf("{} {}", req.method, req.url));
  if (result != CURLE_OK) {
    core::Error e = core::Error::Format("{} {}: {}", req.method, req.url, curl_easy_strerror(result));
    // Timeouts not tied to the context's deadline, such as connect_timeout, get here.
    if (result == CURLE_OPERATION_TIMEDOUT) e.SetSentinel(core::kTimeout);
    return core::Fail(core::MarkErrno(e, static_cast<int>(os_errno)));
  }
  // An HTTP error status such as 404 is still a successful call; judging it is left to the caller.
  resp.status = static_cast<int>(status);
  return resp;
}

std::shared_ptr<HTTPClient> DefaultClient() {
  // Built on first use with default options; C++ makes that initialisation happen once even when
  // threads race for it.
  static std::shared_ptr<HTTPClient> client = std::make_shared<HTTPClient>();
  return client;
}

}  // namespace transport
