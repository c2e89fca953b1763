#include "exporter/routes.h"

#include "exporter/app.h"

namespace plugin {

// "/generate" (POST) and "/resource-types" (GET) are registered here by the
// export pipeline; until then every path answers 404.
void RegisterRoutes(backend::Mux& mux, App& app) {
  (void)mux;
  (void)app;
}

}  // namespace plugin
