// The seam where the export routes are registered on an instance's route table.
#pragma once

#include "runtime/http.h"

namespace plugin {

class App;

// Registers the resource routes of one App instance.
void RegisterRoutes(backend::Mux& mux, App& app);

}  // namespace plugin
