#include "exporter/routes.h"

#include "exporter/app.h"
#include "exporter/routes_export.h"

namespace plugin {

// "/generate" (POST) and "/resource-types" (GET); every other path answers 404.
void RegisterRoutes(backend::Mux& mux, App& app) { registerExportRoutes(mux, app); }

}  // namespace plugin
