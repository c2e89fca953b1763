/*
 * Parses XML with pugixml and turns its element tree into nested JSON. ReadXML runs ParseXML and
 * hands the document element to XMLElementValue, which calls itself for child elements and ends in
 * XMLElementText at the leaves. Text that stands beside child elements is dropped.
 */
#include "core/xml.h"

#include <pugixml.hpp>

#include "core/limits.h"

namespace core {

std::string XMLElementText(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

Result<nlohmann::json> XMLElementValue(const pugi::xml_node& element, int depth) {
  if (depth > kMaxNestingDepth) return Fail(DepthError("XML answer"));
  if (!element.find_child([](pugi::xml_node c) { return c.type() == pugi::node_element; }))
    return nlohmann::json(XMLElementText(element));
  nlohmann::json o = nlohmann::json::object();
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    auto v = XMLElementValue(c, depth + 1);
    if (!v) return v;
    // A repeated element becomes a list; an element's value is never a list itself.
    auto it = o.find(c.name());
    // Three elements of one name holding 1, 2 and 3 give "1", then ["1","2"], then ["1","2","3"].
    if (it == o.end()) o[c.name()] = std::move(*v);
    else if (it->is_array()) it->push_back(std::move(*v));
    else *it = nlohmann::json::array({std::move(*it), std::move(*v)});
  }
  return o;
}

Status ParseXML(std::string_view text, pugi::xml_document& doc) {
  // load_buffer parses a private copy, so text need not outlive doc.
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Failf("XML syntax error at byte {}: {}", r.offset, r.description());
  if (!doc.document_element()) return Failf("XML answer has no element");
  return {};
}

Result<nlohmann::json> ReadXML(std::string_view text) {
  pugi::xml_document doc;
  if (auto st = ParseXML(text, doc); !st) return Fail(st.error());
  // The JSON value owns its strings and stays valid after doc is destroyed.
  return XMLElementValue(doc.document_element());
}

}  // namespace core
