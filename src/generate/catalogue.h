// The resource catalogue an export draws its types from, filled once at
// start-up (before serving) by the resource definitions of the program.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace common {
struct Resource;
}

namespace generate {

struct Catalogue {
  std::vector<std::shared_ptr<common::Resource>> Cloud;
  std::vector<std::shared_ptr<common::Resource>> Server;
  std::vector<std::shared_ptr<common::Resource>> MachineLearning;
  std::vector<std::shared_ptr<common::Resource>> Rotavo;
  std::vector<std::shared_ptr<common::Resource>> SLO;
  std::vector<std::shared_ptr<common::Resource>> SyntheticMonitoring;
  // The server target's lister data of one export; `singleOrg` is true for an
  // API-token credential. Computed lists inside it are shared by its listers.
  std::function<std::any(bool singleOrg)> NewServerListerData;
  // The cloud target's lister data for one portal organisation.
  std::function<std::any(const std::string& orgSlug)> NewCloudListerData;
};

// The program's catalogue; empty until SetCatalogue.
const Catalogue& Resources();
// Installs the catalogue. Call once, before any export runs.
void SetCatalogue(Catalogue catalogue);

// Every resource type: cloud, server, machine learning, rotavo, SLO and
// synthetic monitoring, in that order.
std::vector<std::shared_ptr<common::Resource>> AllResources();

}  // namespace generate
