/*
 * Rebuilds a JSON value as an ordered one whose object keys sort naturally, so that "a2" comes
 * before "a10". FromJSON starts the recursion with a fresh depth guard, and each naturalCopy call
 * derives its own guard from its parent's. The first failure travels back through all levels and
 * the partly built copy is dropped.
 */
#include "generate/postprocessing/yaml.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/limits.h"

namespace postprocessing::yaml {
namespace {

// Bytes from 0x80 up, the parts of multi-byte UTF-8 characters, count as letters and so sort
// before digits and punctuation.
bool isLetter(unsigned char c) { return std::isalpha(c) || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Compares two digit runs by value, then by length (fewer leading zeros first).
int compareRuns(std::string_view a, std::string_view b) {
  // "007" becomes "7", and a run of zeros becomes empty, which makes it the smallest value.
  auto strip = [](std::string_view r) {
    std::size_t z = r.find_first_not_of('0');
    return z == std::string_view::npos ? std::string_view{} : r.substr(z);
  };
  std::string_view sa = strip(a), sb = strip(b);
  // Without leading zeros the longer run is the larger number, so runs of any length compare
  // without conversion or overflow.
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  if (int c = sa.compare(sb)) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string_view digitRun(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && isDigit(static_cast<unsigned char>(s[end]))) ++end;
  return s.substr(from, end - from);
}

core::Status naturalCopy(const nlohmann::json& in, nlohmann::ordered_json& out, const core::DepthGuard& parent) {
  core::DepthGuard guard(parent);
  // Only arrays and objects are held to the depth limit; a scalar just below the last allowed
  // level still passes.
  if (in.is_structured() && !guard) return core::Fail(core::DepthError("value"));
  switch (in.type()) {
    case nlohmann::json::value_t::object: {
      std::vector<std::pair<std::string_view, const nlohmann::json*>> items;
      items.reserve(in.size());
      // The views and pointers borrow from the input, so sorting moves no values.
      for (const auto& [k, e] : in.items()) items.emplace_back(k, &e);
      std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return naturalLess(x.first, y.first); });
      out = nlohmann::ordered_json::object();
      // Keys are unique already: append without the map's lookup.
      auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
      for (const auto& [k, e] : items) {
        // The slot is appended first and then filled in place, which saves copying a finished
        // subtree.
        members.emplace_back(std::string(k), nullptr);
        if (auto st = naturalCopy(*e, members.back().second, guard); !st) return st;
      }
      return {};
    }
    case nlohmann::json::value_t::array:
      out = nlohmann::ordered_json::array();
      for (const auto& e : in) {
        out.push_back(nullptr);
        if (auto st = naturalCopy(e, out.back(), guard); !st) return st;
      }
      return {};
    case nlohmann::json::value_t::boolean: out = in.get<bool>(); return {};
    case nlohmann::json::value_t::number_integer: out = in.get<std::int64_t>(); return {};
    case nlohmann::json::value_t::number_unsigned: out = in.get<std::uint64_t>(); return {};
    case nlohmann::json::value_t::number_float: out = in.get<double>(); return {};
    case nlohmann::json::value_t::string: out = in.get_ref<const std::string&>(); return {};
    default: out = nullptr; return {};
  }
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca == cb) continue;
    bool la = isLetter(ca), lb = isLetter(cb);
    if (la && lb) return ca < cb;
    if (la || lb) return la;
    // Steps back to the start of the digit run, which both texts share up to i. For "a100" and
    // "a12" the first difference is at index 2, but the runs compared are "100" and "12", so "a12"
    // comes first; from index 2 on, "00" against "2" would give the opposite.
    std::size_t start = i;
    while (start > 0 && isDigit(static_cast<unsigned char>(a[start - 1]))) --start;
    std::string_view ra = digitRun(a, start), rb = digitRun(b, start);
    // Holds only if both differing characters are digits; otherwise their byte values decide.
    if (ra.size() > i - start && rb.size() > i - start) {
      if (int c = compareRuns(ra, rb)) return c < 0;
    }
    return ca < cb;
  }
  return a.size() < b.size();
}

core::Result<nlohmann::ordered_json> FromJSON(const nlohmann::json& value) {
  nlohmann::ordered_json out;
  if (auto st = naturalCopy(value, out, core::DepthGuard{}); !st) return core::Fail(std::move(st).error());
  return out;
}

}  // namespace postprocessing::yaml
