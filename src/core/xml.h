// XML read as a JSON value: the generic form an answer takes when nothing says
// which JSON type each element holds.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace pugi {
class xml_document;
class xml_node;
}

namespace core {

// An element as a JSON value: its text when it has no child elements, else an
// object of its child elements by name (a repeated name as a list). Attributes
// are not read. Fails past kMaxNestingDepth levels below `depth`.
Result<nlohmann::json> XMLElementValue(const pugi::xml_node& element, int depth = 0);

// The text directly inside an element (character data and CDATA sections).
std::string XMLElementText(const pugi::xml_node& element);

// Parses an XML text that has a document element. Only the predefined
// entities and character references are expanded; a document type
// declaration is skipped, never loaded.
Status ParseXML(std::string_view text, pugi::xml_document& doc);

// The document element of an XML text, read by XMLElementValue.
Result<nlohmann::json> ReadXML(std::string_view text);

}  // namespace core
