/*
 * Merges a paged listing into one vector by requesting pages in order, keeping the first item seen
 * for each slug.
 */
#include "orvcom/paging.h"

#include <set>
#include <string>

#include "orvcom/client.h"

namespace orvcom {

core::Result<std::vector<FormattedApiInstance>> AllInstances(const core::Context& ctx, const APIClient& api) {
  std::vector<FormattedApiInstance> out;
  std::set<std::string> seen;
  for (std::int32_t page = 1;; ++page) {
    auto req = api.InstancesAPI.GetInstances(ctx);
    if (page > 1) req = req.Page(page);
    auto a = req.Execute();
    if (a.Err) return std::unexpected(*a.Err);
    if (!a.Result) return core::Failf("GetInstances: the portal answered without a body");
    bool fresh = false;
    for (auto& s : a.Result->GetItems()) {
      // Pages can overlap when stacks change between requests; a repeated slug is dropped and does
      // not count as fresh.
      if (!seen.insert(s.Slug).second) continue;
      fresh = true;
      out.push_back(std::move(s));
    }
    if (!fresh || !(a.Result->Page < a.Result->Pages)) break;
  }
  return out;
}

}  // namespace orvcom
