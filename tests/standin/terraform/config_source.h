// Where `plan -generate-config-out=FILE` gets the configuration it writes.
// Sources are tried in registration order; the first that applies writes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "invocation.h"

namespace standin {

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // Whether this source can render configuration for the run.
  virtual bool Applies(const Invocation& inv) const = 0;
  // The configuration text for the file, or an error message in `error`.
  virtual bool Render(const Invocation& inv, std::string& out, std::string& error) const = 0;
};

// The sources in the order they are tried.
const std::vector<std::unique_ptr<ConfigSource>>& ConfigSources();

}  // namespace standin
