// Configuration and planned values from the working directory's import
// blocks, read through the resource definitions (see generate.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config_source.h"
#include "invocation.h"
#include "registry.h"

namespace standin {

// Renders generated configuration for the import targets without a resource
// block; applies when the working directory has import blocks.
std::unique_ptr<ConfigSource> NewImportSource(ResourceLookup lookup);

// The JSON plan of the working directory's imports, nothing when it has none;
// a failed read fills `error` and answers the empty text.
std::optional<std::string> ImportPlan(const Invocation& inv, const ResourceLookup& lookup, std::string& error);

// The "-parallelism" of the command: how many objects are read at once (10 when not given).
int Parallelism(const Invocation& inv);

}  // namespace standin
