/*
 * Runs an HTTPS server with a certificate made at run time and answers portal API requests from
 * objects kept in memory. The constructor makes the certificates, writes the CA to a file, starts
 * a FakeOrvane and registers a handler that passes requests to State::answer, which splits the
 * path into segments and picks a branch by them. The Add methods put records into the same State
 * under the same mutex, so a test can add objects between requests. Stacks, members, plugins and
 * service accounts start as JSON fixtures from disk, with the specific fields laid over them.
 */
#include "fakes/portal/fake_portal.h"

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fakes {
namespace {

// The key is the one of cert. The CA's key is not kept, so nothing more can be signed once
// MakeCertificates returns.
struct Pem {
  std::string ca, cert, key;
};

// Takes ownership of bio. The text is copied before the free because data points into the BIO's
// own memory.
std::string Text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return s;
}

// The context names both certificates because "hash" is computed from the subject's key and
// "keyid:always" from the issuer's key identifier. A value OpenSSL can't turn into an extension is
// left out without an error. X509_add_ext stores a copy, hence the free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// Returns an unsigned certificate without an issuer, which the caller completes and frees.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from a minute ago, which tolerates small clock differences, until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

// A CA made for this server alone and a certificate for 127.0.0.1 it signed.
Pem MakeCertificates() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = NewCert(ca_key, "fake portal test CA", 1);
  // Issuer equal to subject, and signed below with its own key: a self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the CA before the leaf is made, since the leaf's authority key identifier is taken
  // from it.
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names and extensions set before it.
  X509_sign(ca, ca_key, EVP_sha256());

  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = NewCert(key, "127.0.0.1", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  // Clients that connect to an IP address check it against this entry, not against the common
  // name.
  AddExt(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  X509_sign(leaf, ca_key, EVP_sha256());

  Pem pem;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, ca);
  pem.ca = Text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, leaf);
  pem.cert = Text(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  pem.key = Text(b);
  X509_free(leaf);
  X509_free(ca);
  // Each certificate holds its own reference to its public key, so the keys are freed separately.
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pem;
}

// Empty parts are dropped, so "/api//orgs/" gives "api" and "orgs". Percent escapes are left as
// they are.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  for (std::string seg; std::getline(in, seg, '/');)
    if (!seg.empty()) out.push_back(seg);
  return out;
}

Reply Ok(const nlohmann::json& body) { return Reply::JSON(200, body.dump()); }
Reply NotFound() { return Reply::JSON(404, R"({"code":"NotFound","message":"not found"})"); }

// Wraps a whole list as a single page: three items give total 3, pageSize 3 and page 1 of 1, an
// empty list gives zeros. The size is read before the items are moved away.
nlohmann::json Page(nlohmann::json items) {
  const auto n = items.size();
  return {{"items", std::move(items)}, {"orderBy", "name"}, {"direction", "asc"}, {"total", n},
          {"pages", n ? 1 : 0},        {"pageSize", n},     {"page", n ? 1 : 0}};
}

}  // namespace

// Each file is read once per process and cached for all fakes, hence the static mutex. The caller
// gets a copy, so overrides never reach the cache; they replace whole top-level values and don't
// merge nested ones. A file that is missing or not JSON throws and isn't cached. This runs with
// State::mu held and must not take that lock itself.
nlohmann::json FakePortal::Fixture(const std::string& name, const nlohmann::json& overrides) {
  static std::mutex mu;
  static std::map<std::string, nlohmann::json> read;
  std::lock_guard lock(mu);
  auto it = read.find(name);
  if (it == read.end()) {
    const std::string path = std::string(PORTAL_FIXTURES) + "/" + name + ".json";
    std::ifstream in(path);
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error("fake portal: cannot read " + path);
    it = read.emplace(name, std::move(j)).first;
  }
  nlohmann::json r = it->second;
  for (const auto& [k, v] : overrides.items()) r[k] = v;
  return r;
}

namespace {

// The organisation's objects and the answers on them.
struct State {
  // Guards the whole state. answer() and FakePortal's methods take it; the other functions of
  // State expect it to be held and must not lock it again, because std::mutex isn't recursive.
  mutable std::mutex mu;
  FakePortal::Options options;
  std::string base;  // the fake's URL
  std::vector<std::string> regions;
  std::vector<nlohmann::json> stacks;
  std::map<std::string, std::vector<nlohmann::json>> policies;  // by region
  std::map<std::string, nlohmann::json> tokens;                  // by id
  std::vector<nlohmann::json> members;
  std::map<std::string, std::vector<nlohmann::json>> plugins;  // by stack slug
  std::map<std::string, std::map<int64_t, nlohmann::json>> accounts;  // by stack slug
  // By stack slug, then by account id.
  std::map<std::string, std::map<int64_t, std::vector<nlohmann::json>>> accountTokens;
  // Stacks per page of the instance list; zero or less puts them all on one page.
  int pageSize = 0;
  // One counter for stacks, policies, tokens, plugins and service accounts: a policy "ap100" may
  // be followed by a token "tok101".
  int64_t next = 100;

  // Accepts the slug or the decimal id, the first match winning. The pointer is into stacks, so
  // adding a stack invalidates it.
  nlohmann::json* stack(const std::string& slugOrID) {
    for (auto& s : stacks)
      if (s["slug"] == slugOrID || std::to_string(s["id"].get<int64_t>()) == slugOrID) return &s;
    return nullptr;
  }

  nlohmann::json org() const {
    return FakePortal::Fixture("org", {{"id", options.org_id},
                                       {"slug", options.org_slug},
                                       {"name", options.org_slug},
                                       {"url", "https://portal.test/orgs/" + options.org_slug},
                                       {"createdAt", "2024-01-02T03:04:05.000Z"},
                                       {"updatedAt", nullptr}});
  }

  std::optional<Reply> answer(const RecordedRequest& r) {
    // Held for the whole request, so the pointers and iterators used below stay valid and a test
    // never sees a half-made change.
    std::lock_guard lock(mu);
    auto seg = Segments(r.path);
    if (seg.empty() || seg[0] != "api") return std::nullopt;
    seg.erase(seg.begin());
    const std::string& m = r.method;
    // An empty body is read as {}, so requests without one pass the check below; malformed JSON
    // gets a 400 on every route.
    auto body = nlohmann::json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    if (body.is_discarded()) return Reply::JSON(400, R"({"message":"bad body"})");
    auto query = [&](std::string_view k) {
      auto v = r.QueryValues(k);
      return v.empty() ? std::string() : v[0];
    };
    const size_t n = seg.size();
    // Stacks of the readiness waits.
    if (seg[0] == "stacks") return Reply::JSON(200, "{}");
    if (seg[0] == "orgs" && n >= 2) {
      // The organisation may be named by slug or by id; any other is not found.
      if (seg[1] != options.org_slug && seg[1] != std::to_string(options.org_id)) return NotFound();
      if (n == 2 && m == "GET") return Ok(org());
      if (n == 3 && seg[2] == "instances" && m == "GET") return Ok(Page(stacks));
      if (n >= 3 && seg[2] == "members") return memberAnswer(m, n == 4 ? seg[3] : "", body);
      return std::nullopt;
    }
    if (seg[0] == "stack-regions" && n == 1 && m == "GET") {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& slug : regions) items.push_back(FakePortal::Fixture("region", {{"slug", slug}}));
      return Ok(Page(items));
    }
    if (seg[0] == "v1" && n >= 2 && seg[1] == "accesspolicies") {
      const std::string region = query("region");
      // Creates the region's list on first use, so an unknown region lists no policies instead of
      // answering 404. Without a region parameter the key is the empty string.
      auto& list = policies[region];
      if (n == 2 && m == "GET") return Ok({{"items", list}});
      if (n == 2 && m == "POST") {
        nlohmann::json p = body;
        // Replaces an id given in the body.
        p["id"] = "ap" + std::to_string(next++);
        list.push_back(p);
        return Ok(p);
      }
      // The length test sits in the loop condition, so a path with further segments skips the loop
      // and ends in the 404.
      for (auto it = list.begin(); n == 3 && it != list.end(); ++it) {
        if ((*it)["id"] != seg[2]) continue;
        if (m == "GET") return Ok(*it);
        if (m == "POST") {
          // A POST on an existing policy merges: top-level keys in the body replace the old
          // values, the others stay.
          for (const auto& [k, v] : body.items()) (*it)[k] = v;
          return Ok(*it);
        }
        if (m == "DELETE") {
          // The erase invalidates it, so the loop must be left at once.
          list.erase(it);
          return Ok(nlohmann::json::object());
        }
      }
      return NotFound();
    }
    if (seg[0] == "v1" && n >= 2 && seg[1] == "tokens") {
      if (n == 2 && m == "GET") {
        nlohmann::json page = FakePortal::Fixture("tokens-page");
        // Keeps the fixture's page layout but not its sample items. Tokens come in string order of
        // their ids, so "tok1000" precedes "tok101".
        page["items"] = nlohmann::json::array();
        for (const auto& [id, t] : tokens) page["items"].push_back(t);
        page["metadata"]["pagination"]["pageSize"] = tokens.size();
        return Ok(page);
      }
      if (n == 2 && m == "POST") {
        nlohmann::json t = body;
        t["id"] = "tok" + std::to_string(next++);
        tokens[t["id"]] = t;
        // Added after the record was stored, so only this reply carries the secret; later reads
        // return the token without it.
        t["token"] = "secret-" + t["id"].get<std::string>();
        return Ok(t);
      }
      // A path of any other length gets the end iterator and so the 404.
      auto it = n == 3 ? tokens.find(seg[2]) : tokens.end();
      if (it == tokens.end()) return NotFound();
      if (m == "GET") return Ok(it->second);
      if (m == "POST") {
        for (const auto& [k, v] : body.items()) it->second[k] = v;
        return Ok(it->second);
      }
      if (m == "DELETE") {
        tokens.erase(it);
        return Ok(nlohmann::json::object());
      }
      return std::nullopt;
    }
    if (seg[0] == "instances") return instanceAnswer(r, seg, body);
    return std::nullopt;
  }

  // An empty user stands for the member list itself, where GET lists and POST adds.
  std::optional<Reply> memberAnswer(const std::string& m, const std::string& user, const nlohmann::json& body) {
    if (user.empty() && m == "GET") return Ok({{"items", members}, {"links", nlohmann::json::array()}});
    if (user.empty() && m == "POST") {
      members.push_back(member(body.value("username", ""), body.value("role", ""), body.value("billing", 0)));
      return Ok(members.back());
    }
    for (auto it = members.begin(); it != members.end(); ++it) {
      if ((*it)["userUsername"] != user) continue;
      if (m == "GET") return Ok(*it);
      if (m == "POST") {
        // Only role and billing can be changed; other keys of the body are ignored, unlike in the
        // merging updates of policies and stacks.
        if (body.contains("role")) (*it)["role"] = body["role"];
        if (body.contains("billing")) (*it)["billing"] = body["billing"];
        return Ok(*it);
      }
      if (m == "DELETE") {
        members.erase(it);
        return Ok(nlohmann::json::object());
      }
    }
    return NotFound();
  }

  nlohmann::json member(const std::string& user, const std::string& role, int billing) const {
    return FakePortal::Fixture("member", {{"userUsername", user},
                                         {"role", role},
                                         {"billing", billing},
                                         {"orgSlug", options.org_slug},
                                         {"orgId", options.org_id}});
  }

  std::optional<Reply> instanceAnswer(const RecordedRequest& r, const std::vector<std::string>& seg,
                                      const nlohmann::json& body) {
    const std::string& m = r.method;
    const size_t n = seg.size();
    if (n == 1 && m == "GET") {
      if (pageSize <= 0) return Ok(Page(stacks));
      const auto pageValues = r.QueryValues("page");
      const int page = pageValues.empty() ? 1 : std::stoi(pageValues[0]);
      // Rounds up: five stacks at two per page make three pages, and page 3 starts at index 4 with
      // one stack. A page past the end has no items.
      const int pages = static_cast<int>((stacks.size() + pageSize - 1) / pageSize);
      nlohmann::json items = nlohmann::json::array();
      for (size_t i = static_cast<size_t>((page - 1) * pageSize); i < stacks.size() && items.size() < size_t(pageSize); ++i)
        items.push_back(stacks[i]);
      // Page() counts only this slice, so the three fields below are overwritten with figures for
      // the full list. pageSize stays the number of items on this page.
      nlohmann::json out = Page(items);
      out["page"] = page;
      out["pages"] = pages;
      out["total"] = stacks.size();
      return Ok(out);
    }
    if (n == 1 && m == "POST") {
      // The lookup also compares ids, so a slug equal to another stack's id is a conflict too.
      if (stack(body.value("slug", ""))) return Reply::JSON(409, R"({"code":"Conflict","message":"slug taken"})");
      nlohmann::json s = body;
      s["id"] = next++;
      s["regionSlug"] = body.value("region", "us");
      addStack(std::move(s));
      return Ok(stacks.back());
    }
    nlohmann::json* s = stack(seg[1]);
    if (!s) return NotFound();
    // Plugins and accounts are stored by slug, so a request that names the stack by id reaches the
    // same lists.
    const std::string slug = (*s)["slug"];
    if (n == 2 && m == "GET") return Ok(*s);
    if (n == 2 && m == "POST") {
      for (const auto& [k, v] : body.items()) (*s)[k] = v;
      return Ok(*s);
    }
    // Deleting only marks the record: it can still be read and listed, and its slug stays taken.
    if (n == 2 && m == "DELETE") {
      (*s)["status"] = "deleted";
      return Ok(*s);
    }
    if (n == 3 && seg[2] == "connections" && m == "GET")
      return Ok(FakePortal::Fixture("stack-connections",
                                    {{"influxUrl", "https://influx.test"}, {"otlpHttpUrl", "https://otlp.test"}}));
    if (n >= 3 && seg[2] == "plugins") {
      auto& list = plugins[slug];
      if (n == 3 && m == "GET") return Ok(Page(list));
      if (n == 3 && m == "POST") {
        list.push_back(plugin(*s, body.value("plugin", ""), body.value("version", "")));
        return Ok(list.back());
      }
      for (auto it = list.begin(); n == 4 && it != list.end(); ++it) {
        if ((*it)["pluginSlug"] != seg[3]) continue;
        if (m == "GET") return Ok(*it);
        if (m == "DELETE") {
          // Copied before the erase, because the reply returns the removed plugin.
          auto gone = *it;
          list.erase(it);
          return Ok(gone);
        }
      }
      return NotFound();
    }
    if (n >= 4 && seg[2] == "api" && seg[3] == "serviceaccounts") {
      auto& accts = accounts[slug];
      if (n == 4 && m == "POST") {
        const int64_t id = next++;
        accts[id] = FakePortal::Fixture("service-account", {{"id", id},
                                                             {"name", body.value("name", "")},
                                                             {"role", body.value("role", "")},
                                                             {"isDisabled", body.value("isDisabled", false)}});
        return Ok(accts[id]);
      }
      // Without an id in the path 0 is looked up, which matches nothing since account ids are
      // drawn from next, starting at 100. Listing the accounts therefore ends in the 404 below.
      const int64_t id = n >= 5 ? std::stoll(seg[4]) : 0;
      auto it = accts.find(id);
      if (it == accts.end()) return NotFound();
      if (n == 5 && m == "GET") return Ok(it->second);
      if (n == 5 && m == "DELETE") {
        accts.erase(it);
        // The account's tokens go with it.
        accountTokens[slug].erase(id);
        return Reply::JSON(200, "");
      }
      auto& toks = accountTokens[slug][id];
      if (n == 6 && seg[5] == "tokens" && m == "POST") {
        const int64_t tid = next++;
        toks.push_back(FakePortal::Fixture("service-account-token", {{"id", tid}, {"name", body.value("name", "")}}));
        // The key is made for this reply alone; the record stored above doesn't receive it.
        return Ok(FakePortal::Fixture("new-service-account-token", {{"id", tid},
                                                                     {"name", body.value("name", "")},
                                                                     {"key", "sa-key-" + std::to_string(tid)}}));
      }
      if (n == 6 && seg[5] == "tokens" && m == "GET") return Ok(toks);
      if (n == 7 && m == "DELETE") {
        // Removing a token that isn't there also answers 200.
        std::erase_if(toks, [&](const nlohmann::json& t) { return std::to_string(t["id"].get<int64_t>()) == seg[6]; });
        return Reply::JSON(200, "");
      }
    }
    return std::nullopt;
  }

  // Draws a new id on each call. The stack must hold "id", "slug" and "url", since [] on a const
  // object doesn't add missing keys.
  nlohmann::json plugin(const nlohmann::json& s, const std::string& slug, const std::string& version) {
    return FakePortal::Fixture("plugin-installation", {{"id", next++},
                                                       {"instanceId", s["id"]},
                                                       {"instanceSlug", s["slug"]},
                                                       {"instanceUrl", s["url"]},
                                                       {"pluginSlug", slug},
                                                       {"pluginName", slug},
                                                       {"version", version}});
  }

  // Three layers, the later winning: the fixture, values derived from the slug and options, then
  // the given fields. A caller can thus override even the url. base must be set before the first
  // call.
  void addStack(nlohmann::json s) {
    const std::string slug = s.value("slug", "");
    nlohmann::json full = FakePortal::Fixture("stack", {{"name", slug},
                                                        {"url", base + "/stacks/" + slug},
                                                        {"orgId", options.org_id},
                                                        {"orgSlug", options.org_slug},
                                                        {"orgName", options.org_slug},
                                                        {"hmInstancePromUrl", "https://prometheus-" + slug + ".test/some/path"}});
    for (const auto& [k, v] : s.items()) full[k] = v;
    stacks.push_back(std::move(full));
  }
};


}  // namespace

struct FakePortal::Impl {
  Options options;
  // The handler registered with the server holds a share too, so the state lives as long as either
  // needs it.
  std::shared_ptr<State> state = std::make_shared<State>();
  Pem pem;
  std::filesystem::path dir;
  std::string ca_file;
  std::unique_ptr<FakeOrvane> server;
};

FakePortal::FakePortal() : FakePortal(Options{}) {}

FakePortal::FakePortal(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // One CA for every fake of the process: clients read their extra roots once.
  static const Pem pem = MakeCertificates();
  impl_->pem = pem;
  std::error_code ec;
  // The process id and this object's address keep the directories of fakes alive at the same time
  // apart.
  impl_->dir = std::filesystem::temp_directory_path() / ("fake-portal-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::filesystem::create_directories(impl_->dir, ec);
  impl_->ca_file = (impl_->dir / "ca.pem").string();
  {
    std::ofstream out(impl_->ca_file, std::ios::binary);
    out << impl_->pem.ca;
    // Also catches a directory that couldn't be created, as the file then fails to open.
    if (!out) throw std::runtime_error("fake portal: cannot write " + impl_->ca_file);
  }
  FakeOrvane::Options fo;
  fo.token = impl_->options.token;
  fo.tls_cert_pem = impl_->pem.cert;
  fo.tls_key_pem = impl_->pem.key;
  impl_->server = std::make_unique<FakeOrvane>(std::move(fo));

  impl_->state->options = impl_->options;
  // The URL exists only once the server does. The handler is registered after options and base are
  // set, because both are written without the lock.
  impl_->state->base = impl_->server->URL();
  impl_->server->Handle([state = impl_->state](const RecordedRequest& r) { return state->answer(r); });
}

FakePortal::~FakePortal() {
  impl_->server.reset();
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must.
  std::filesystem::remove_all(impl_->dir, ec);
}

std::string FakePortal::URL() const { return impl_->server->URL(); }
const std::string& FakePortal::CAPem() const { return impl_->pem.ca; }
const std::string& FakePortal::CAFile() const { return impl_->ca_file; }
const std::string& FakePortal::Token() const { return impl_->options.token; }
void FakePortal::Handle(Handler handler) { impl_->server->Handle(std::move(handler)); }
void FakePortal::AddRoute(Route route) { impl_->server->AddRoute(std::move(route)); }
std::vector<RecordedRequest> FakePortal::Requests() const { return impl_->server->Requests(); }
void FakePortal::ClearRequests() { impl_->server->ClearRequests(); }

// Unlike a created stack, this one draws no id from the counter: without one in the argument it
// keeps the fixture's.
void FakePortal::AddStack(nlohmann::json stack) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->addStack(std::move(stack));
}
void FakePortal::AddRegion(const std::string& slug) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->regions.push_back(slug);
}
void FakePortal::AddPolicy(const std::string& region, nlohmann::json policy) {
  std::lock_guard lock(impl_->state->mu);
  nlohmann::json p = {{"name", policy.value("id", "")}, {"scopes", {"metrics:read"}},
                      {"realms", {{{"type", "org"}, {"identifier", impl_->options.org_slug}, {"labelPolicies", nlohmann::json::array()}}}},
                      {"createdAt", "2024-01-02T03:04:05Z"}};
  for (const auto& [k, v] : policy.items()) p[k] = v;
  // Decided after the merge, so it follows a given name: {"id": "ap1", "name": "read"} shows
  // "read", while the id alone shows "ap1".
  if (!p.contains("displayName")) p["displayName"] = p["name"];
  impl_->state->policies[region].push_back(std::move(p));
}
void FakePortal::AddToken(nlohmann::json token) {
  std::lock_guard lock(impl_->state->mu);
  nlohmann::json t = Fixture("token", token);
  // Read before t is moved into the map. A second token with the same id replaces the first.
  const std::string id = t["id"];
  impl_->state->tokens[id] = std::move(t);
}
void FakePortal::AddMember(const std::string& username, const std::string& role, int billing) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->members.push_back(impl_->state->member(username, role, billing));
}
// Pass the slug, not the id: the list is stored under this argument as given, while requests look
// it up by slug. An unknown stack throws, and fields in extra win over the generated ones.
void FakePortal::AddPlugin(const std::string& stackSlug, const std::string& pluginSlug, const std::string& version,
                           const nlohmann::json& extra) {
  std::lock_guard lock(impl_->state->mu);
  auto* s = impl_->state->stack(stackSlug);
  if (!s) throw std::runtime_error("fake portal: no stack " + stackSlug);
  nlohmann::json p = impl_->state->plugin(*s, pluginSlug, version);
  p.update(extra);
  impl_->state->plugins[stackSlug].push_back(std::move(p));
}
void FakePortal::SetStacksPageSize(int n) {
  std::lock_guard lock(impl_->state->mu);
  impl_->state->pageSize = n;
}
// Returns a copy, or null JSON when there is no such stack.
nlohmann::json FakePortal::Stack(const std::string& slugOrID) const {
  std::lock_guard lock(impl_->state->mu);
  auto* s = impl_->state->stack(slugOrID);
  return s ? *s : nlohmann::json();
}
nlohmann::json FakePortal::Policies(const std::string& region) const {
  std::lock_guard lock(impl_->state->mu);
  // find() instead of [], so that asking for an unknown region doesn't create it.
  auto it = impl_->state->policies.find(region);
  return it == impl_->state->policies.end() ? nlohmann::json::array() : nlohmann::json(it->second);
}
nlohmann::json FakePortal::ServiceAccounts(const std::string& stackSlug) const {
  std::lock_guard lock(impl_->state->mu);
  nlohmann::json out = nlohmann::json::object();
  // JSON object keys are strings, so account 100 appears under "100". A stack without accounts
  // gives an empty object.
  for (const auto& [id, a] : impl_->state->accounts[stackSlug]) out[std::to_string(id)] = a;
  return out;
}

}  // namespace fakes
