// A small resource catalogue for the export tests: folders, dashboards,
// contact points and teams listed from a fake server, and users without a lister.
#pragma once

#include "generate/catalogue.h"

namespace exporttest {

generate::Catalogue Catalogue();

}  // namespace exporttest
