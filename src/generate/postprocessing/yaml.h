#pragma once

// A small block-style YAML writer for the Crossplane manifests: two-space indentation, list
// dashes at the indentation of their parent key, mappings in the order given, texts quoted
// only where YAML needs it, numbers in their shortest form.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace postprocessing::yaml {

struct Node;
using Mapping = std::vector<std::pair<std::string, Node>>;
using Sequence = std::vector<Node>;

struct Node {
  std::variant<std::nullptr_t, bool, double, std::string, Sequence, Mapping> value = nullptr;
};

Node Text(std::string s);
Node Map(Mapping m);

// A JSON value as a node; object keys in natural order (see naturalLess) at every level.
Node FromJSON(const nlohmann::json& value);

// Natural key order: character by character, letters before other characters, runs of
// digits compared by their numeric value.
bool naturalLess(std::string_view a, std::string_view b);

// One document whose root is a mapping, ending in a newline.
std::string Emit(const Node& root);

}  // namespace postprocessing::yaml
