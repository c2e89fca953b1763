// Selection of resource types and objects by "<type>.<name>" glob selectors.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace common {
struct Resource;
}  // namespace common

namespace generate {

using ResourceList = std::vector<std::shared_ptr<common::Resource>>;

// Whole-text glob match: "*" any run of characters but "/", "?" one such
// character, "[...]" a class ("^" negates, "a-z" ranges), "\" escapes.
// A malformed pattern fails with "syntax error in pattern".
core::Result<bool> globMatch(std::string_view pattern, std::string_view text);

// The definitions whose type name matches a selector's type pattern (all of
// them without selectors), in list order.
core::Result<ResourceList> filterResources(const ResourceList& resources,
                                           const std::vector<std::string>& selectors);
// Whether "<type>.<block name>" matches a whole selector (always without any).
core::Result<bool> filterResourceByName(std::string_view type, std::string_view name,
                                        const std::vector<std::string>& selectors);

}  // namespace generate
