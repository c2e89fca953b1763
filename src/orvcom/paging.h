// Lists that the portal answers page by page, read whole.
#pragma once

#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace orvcom {

class APIClient;
struct FormattedApiInstance;

// The stacks of GetInstances without filters: the first page, then pages 2,
// 3, ... while the answer's page is below its pages, stopping at a page that
// brings no new slug. An empty success body is an error.
core::Result<std::vector<FormattedApiInstance>> AllInstances(const core::Context& ctx, const APIClient& api);

}  // namespace orvcom
