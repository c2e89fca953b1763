// The block names that identifiers of listed objects get.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace generate {

// Each character outside [a-zA-Z0-9_-] (one whole UTF-8 character) becomes "_".
std::string sanitizeBlockName(std::string_view id);

// The block name of an identifier under a target: the sanitised identifier for
// "cloud", otherwise the target name with "-" as "_", "_", the sanitised id.
std::string blockName(std::string_view targetName, std::string_view id);

// One import per distinct identifier, in byte order of the identifiers, with
// its block name. Names that collide after sanitising keep the plain name for
// the first identifier; later ones get "_2", "_3", ... skipping every name
// already taken by another block.
struct NamedID {
  std::string id;
  std::string name;
};
std::vector<NamedID> nameImports(std::vector<std::string> ids, std::string_view targetName);

}  // namespace generate
