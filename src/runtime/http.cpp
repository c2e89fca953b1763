/*
 * Serves resource calls with HTTP-style handlers. The adapter builds a request from the call, runs
 * the handler on a buffering writer and flushes what is left once the handler returns. A Mux can
 * stand in between to pick a handler by decoded path. The first write fixes the status and, if
 * needed, a sniffed content type, so handlers set headers and status before they write.
 */
#include "runtime/http.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "runtime/log.h"

namespace backend {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_as_space for query components.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two digits must follow the '%': "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" at the end
      // fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool CaseEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Collects the body until Flush. The first message carries status and headers, later ones only
// more body. It holds a reference to the sender, which must outlive it.
class ResourceResponseWriter : public ResponseWriter {
 public:
  explicit ResourceResponseWriter(CallResourceResponseSender& stream) : stream_(stream) {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int code) override {
    // The first status wins; later calls are ignored.
    if (wrote_header_) return;
    code_ = code;
    wrote_header_ = true;
  }

  size_t Write(std::string_view data) override {
    fixStatus(data);
    body_.append(data);
    return data.size();
  }

  size_t WriteBuffer(std::string&& data) override {
    // The buffer can be taken over only while nothing is held; otherwise it is appended, to keep
    // the bytes in order.
    if (!body_.empty()) return Write(data);
    // Sniffing reads the data, so it has to come before the move.
    fixStatus(data);
    body_ = std::move(data);
    return body_.size();
  }

  void Flush() override {
    if (!wrote_header_) WriteHeader(200);
    std::optional<CallResourceResponse> msg;
    // The first message goes out even with an empty body, so a handler that writes nothing still
    // answers with status 200 and its headers.
    if (!sent_first_) {
      // Headers are copied here, so changes made after the first flush are not sent.
      msg = CallResourceResponse{code_, header_, std::move(body_)};
      sent_first_ = true;
    } else if (!body_.empty()) {
      msg = CallResourceResponse{0, {}, std::move(body_)};
    }
    if (msg) {
      // Flush returns nothing, so a failed send shows up only in the log and the handler runs on.
      if (auto st = stream_.Send(std::move(*msg)); !st)
        DefaultLogger().Error("Failed to send resource response", {"error", st.error()});
    }
    // A moved-from string has no guaranteed content; the reset makes the empty checks above
    // reliable for the next round.
    body_ = std::string();
  }

 private:
  // The first write sniffs "Content-Type" when none is set and fixes the status.
  void fixStatus(std::string_view data) {
    if (wrote_header_) return;
    auto te = header_.find("Transfer-Encoding");
    // A non-empty transfer encoding turns sniffing off. Both names are looked up in exactly this
    // spelling, as the map does not canonicalise.
    bool te_empty = te == header_.end() || te->second.empty() || te->second.front().empty();
    if (header_.find("Content-Type") == header_.end() && te_empty) header_["Content-Type"] = {DetectContentType(data)};
    WriteHeader(200);
  }

  CallResourceResponseSender& stream_;
  int code_ = 200;
  HeaderMap header_;
  std::string body_;
  bool wrote_header_ = false;
  bool sent_first_ = false;
};

class HTTPResourceHandler : public CallResourceHandler {
 public:
  explicit HTTPResourceHandler(HTTPHandler h) : handler_(std::move(h)) {}

  core::Status CallResource(const core::Context& ctx, const CallResourceRequest& req,
                            CallResourceResponseSender& sender) override {
    HTTPRequest r;
    // An empty body stays absent rather than becoming an empty string.
    if (!req.Body.empty()) r.Body = req.Body;
    r.ctx = ctx.WithValue(kPluginContextKey, req.PluginContext).WithValue(kUserKey, req.PluginContext.User);
    for (unsigned char c : req.URL)
      if (c < 0x20 || c == 0x7f)
        return core::Failf("parse \"{}\": net/url: invalid control character in URL", req.URL);
    std::string_view url = req.URL;
    // The fragment is cut first, so a '?' behind '#' does not start a query: "a#b?c" has none.
    if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    if (auto q = url.find('?'); q != std::string_view::npos) r.RawQuery = std::string(url.substr(q + 1));
    // The path comes from req.Path and only the query from the URL: path "q" with URL "q?x=1"
    // gives the target "/q?x=1".
    std::string target = req.Path;
    if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
    if (target.empty() || target.front() != '/') target = "/" + target;
    r.Method = req.Method.empty() ? "GET" : req.Method;
    for (unsigned char c : r.Method)
      if (!IsTokenChar(c)) return core::Failf("net/http: invalid method \"{}\"", r.Method);
    r.Target = target;
    std::string_view path = target;
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    // '+' stays a plus in paths. A bad escape fails the call before the handler runs.
    auto decoded = Unescape(path, false);
    if (!decoded) return core::Failf("parse \"{}\": invalid URL escape", target);
    r.Path = *decoded;
    r.Header = req.Headers;
    ResourceResponseWriter w(sender);
    handler_(w, r);
    // Sends what the handler left unflushed. The writer lives on this stack frame, so handlers
    // must not keep it after returning.
    w.Flush();
    return core::Ok();
  }

 private:
  HTTPHandler handler_;
};

// Capitals in sig match either case and other bytes match exactly, so signatures must be written
// in capitals.
bool HasPrefixFold(std::string_view data, std::string_view sig) {
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (sig[i] >= 'A' && sig[i] <= 'Z') d = static_cast<unsigned char>(std::toupper(d));
    if (d != static_cast<unsigned char>(sig[i])) return false;
  }
  return true;
}

}  // namespace

std::string HTTPRequest::QueryValue(std::string_view key) const {
  // Parses the whole query on each call; to read several keys, call Query once.
  auto q = Query();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? "" : it->second.front();
}

std::map<std::string, std::vector<std::string>> HTTPRequest::Query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    auto eq = part.find('=');
    // Without '=' the whole part is the key: "a=1&b&a=2" gives a the values "1" and "2", and b an
    // empty one.
    auto k = Unescape(part.substr(0, eq), true);
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A bad escape drops just this pair, not the rest of the query.
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

std::string HTTPRequest::HeaderValue(std::string_view name) const {
  for (auto& [k, values] : Header)
    if (CaseEqual(k, name) && !values.empty()) return values.front();
  return "";
}

void HTTPError(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set for the intended body would not fit the error text.
  h.erase("Content-Length");
  h["Content-Type"] = {"text/plain; charset=utf-8"};
  h["X-Content-Type-Options"] = {"nosniff"};
  // The code must be set before the write, which would otherwise fix it at 200.
  w.WriteHeader(code);
  w.Write(std::string(text) + "\n");
}

// A second handler for the same path replaces the first.
void Mux::Handle(std::string path, HTTPHandler handler) { routes_[std::move(path)] = std::move(handler); }

void Mux::Serve(ResponseWriter& w, const HTTPRequest& r) const {
  // The match is exact on the decoded path, so "/a" and "/a/" are different routes.
  auto it = routes_.find(r.Path);
  if (it == routes_.end()) {
    HTTPError(w, "404 page not found", 404);
    return;
  }
  it->second(w, r);
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Leading whitespace is skipped only for the HTML and XML checks; the other signatures must
  // start at the first byte.
  size_t ws = 0;
  auto is_ws = [](unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; };
  while (ws < data.size() && is_ws(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);
  static const std::array<std::string_view, 17> html = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",            "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (auto sig : html) {
    // The tag must end right after the signature: "<b>" counts as HTML, but "<bar>" does not.
    if (HasPrefixFold(trimmed, sig) && trimmed.size() > sig.size()) {
      char next = trimmed[sig.size()];
      if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  if (data.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (data.substr(0, 3) == "\xEF\xBB\xBF") return "text/plain; charset=utf-8";
  // The byte order marks are tested before the scan below, which would take the zero bytes common
  // in UTF-16 text for binary data.
  if (data.substr(0, 2) == "\xFE\xFF") return "text/plain; charset=utf-16be";
  if (data.substr(0, 2) == "\xFF\xFE") return "text/plain; charset=utf-16le";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text. Empty data
    // passes the loop and is plain text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::shared_ptr<CallResourceHandler> NewHTTPResourceHandler(HTTPHandler handler) {
  return std::make_shared<HTTPResourceHandler>(std::move(handler));
}

}  // namespace backend
