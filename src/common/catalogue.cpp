/*
 * Splits and rebuilds URLs, turns a path into a full URL under a client's base URL, and creates
 * the records for resources and data sources. OrvaneSubpath ties the URL part together: it copies
 * the parsed base, strips and joins paths, escapes the result and prints it through
 * ParsedURL::String. The factory functions return shared records, which WithLister relies on, and
 * fill one of two schema fields depending on the style of the type.
 */
#include "common/catalogue.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/text.h"
#include "schema/quote.h"

namespace common {

core::Result<ParsedURL> ParsedURL::Parse(std::string_view url) {
  ParsedURL u;
  std::string_view rest = url;
  // Fragment, then query, then scheme: this order keeps a "?" after "#" in the fragment, and stops
  // a "://" inside a query from being read as the end of a scheme.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    u.scheme = std::string(rest.substr(0, sep));
    if (u.scheme.empty()) return core::Failf("parse {}: missing protocol scheme", schema::Quote(url));
    rest = rest.substr(sep + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last "@" splits off the user information, so "u:p@q@host" gives userinfo "u:p@q" and
    // host "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
  }
  for (char c : rest)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return core::Failf("parse {}: invalid control character in URL", schema::Quote(url));
  u.path = std::string(rest);
  return u;
}

std::string ParsedURL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

namespace {

// Joins and cleans slash-separated paths: repeated slashes collapse, "." and
// ".." segments are resolved, no trailing slash (a lone "/" stays).
std::string JoinClean(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return core::CleanPath(joined);
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Characters a path may carry unescaped, as an already-escaped path is kept.
bool KeptRaw(unsigned char c) {
  return Unreserved(c) || std::string_view("$&+,/:;=@!'()*[]").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as a URL carries it: kept as written when it is a valid escaped
// path, else unescaped and escaped again ("?", "#", blanks, non-ASCII bytes).
std::string EscapePath(const std::string& p) {
  bool valid = true;
  for (size_t i = 0; i < p.size() && valid; ++i) {
    if (p[i] == '%') {
      // Two hex digits must follow the "%" within the string: "/100%" fails here.
      valid = i + 2 < p.size() && IsHex(p[i + 1]) && IsHex(p[i + 2]);
      i += 2;
    } else {
      valid = KeptRaw(static_cast<unsigned char>(p[i]));
    }
  }
  if (valid) return p;
  std::string raw;
  // Valid escapes are decoded first so they are not escaped twice; a stray "%" stays as a
  // character and becomes "%25" below. So "/a b%C3%A9" gives "/a%20b%C3%A9".
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '%' && i + 2 < p.size() && IsHex(p[i + 1]) && IsHex(p[i + 2])) {
      raw += static_cast<char>(std::stoi(p.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      raw += p[i];
    }
  }
  std::string out;
  for (unsigned char c : raw) {
    // This set is smaller than KeptRaw's: "/a(b)" is returned as written above, while "/a (b)"
    // becomes "/a%20%28b%29".
    if (Unreserved(c) || std::string_view("$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string Client::OrvaneSubpath(std::string_view path) const {
  // Works on a copy, so the stored base URL keeps its path. With no base URL the parts are empty
  // and the result is just a path.
  ParsedURL base = OrvaneAPIURLParsed.value_or(ParsedURL{});
  // Removing the prefix avoids doubling it: with base path "/sub", both "/sub/api/x" and "/api/x"
  // end up as "/sub/api/x".
  if (path.starts_with(base.path)) path.remove_prefix(base.path.size());
  // One path element under the base path, with "." and ".." resolved and a
  // trailing "/" of the element kept.
  std::string p = JoinClean({"/", base.path, path});
  if (path.ends_with('/') && !p.ends_with('/')) p += '/';
  base.path = EscapePath(p);
  return base.String();
}

std::shared_ptr<Client> ClientFromProviderData(const std::any& data) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing; the held type
  // must match exactly.
  if (const auto* c = std::any_cast<std::shared_ptr<Client>>(&data)) return *c;
  return nullptr;
}

std::shared_ptr<Resource> Resource::WithLister(ResourceListIDsFunc lister) {
  ListIDsFunc = std::move(lister);
  // Needs a record already owned by a shared_ptr, as the factories below create; otherwise
  // shared_from_this throws std::bad_weak_ptr.
  return shared_from_this();
}

std::string Resource::ImportExample() const {
  auto line = [&](const std::vector<ResourceIDField>& fields) {
    std::string id;
    // Doubled braces print as single ones, so fields a and b give "{{ a }}:{{ b }}".
    for (size_t i = 0; i < fields.size(); ++i) id += fmt::format("{}{{{{ {} }}}}", i ? ":" : "", fields[i].Name);
    return fmt::format("terraform import {}.name {}\n", Name, schema::Quote(id));
  };
  if (!IDType) return "";
  auto required = IDType->RequiredFields();
  std::string out = line(required);
  // Equal counts mean no field is optional, and a second line would repeat the first.
  if (required.size() != IDType->Fields().size()) out += line(IDType->Fields());
  return out;
}

std::shared_ptr<Resource> NewLegacySDKResource(ResourceCategory category, std::string name,
                                               std::shared_ptr<const ResourceID> idType,
                                               std::shared_ptr<schema::Resource> schema) {
  auto r = std::make_shared<Resource>();
  r->Name = std::move(name);
  r->Schema = std::move(schema);
  r->Category = std::move(category);
  r->IDType = std::move(idType);
  return r;
}

std::shared_ptr<Resource> NewResource(ResourceCategory category, std::string name,
                                      std::shared_ptr<const ResourceID> idType,
                                      std::shared_ptr<schema::typed::Resource> resource) {
  auto r = std::make_shared<Resource>();
  r->Name = std::move(name);
  r->Category = std::move(category);
  r->IDType = std::move(idType);
  // Schema stays null here, the reverse of NewLegacySDKResource, which leaves this field null.
  r->PluginFrameworkSchema = std::move(resource);
  return r;
}

std::shared_ptr<DataSource> NewLegacySDKDataSource(ResourceCategory category, std::string name,
                                                   std::shared_ptr<schema::Resource> schema) {
  auto d = std::make_shared<DataSource>();
  d->Name = std::move(name);
  d->Schema = std::move(schema);
  d->Category = std::move(category);
  return d;
}

std::shared_ptr<DataSource> NewDataSource(ResourceCategory category, std::string name,
                                          std::shared_ptr<schema::typed::DataSource> dataSource) {
  // Data sources have no identifier type or lister, so only name, category and schema are filled.
  auto d = std::make_shared<DataSource>();
  d->Name = std::move(name);
  d->Category = std::move(category);
  d->PluginFrameworkSchema = std::move(dataSource);
  return d;
}

}  // namespace common
