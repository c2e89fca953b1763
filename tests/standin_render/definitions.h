// Resource definitions written for these tests against the schema layer and
// the server API client, as the catalogue's own are written.
#pragma once

#include <memory>
#include <string_view>

#include "registry.h"

namespace standin_test {

// orvane_folder (schema-map style): imported by uid, read from /api/folders/<uid>.
// orvane_annotation (typed-model style): imported by id, read from /api/annotations/<id>.
standin::ResourceLookup TestLookup();

}  // namespace standin_test
