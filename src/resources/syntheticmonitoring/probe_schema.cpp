// The attribute schema of orvane_synthetic_monitoring_probe.
#include "common/helpers.h"
#include "internal.h"

namespace syntheticmonitoring {

using schema::Attr;
using schema::Value;

// The keys must match those that makeProbe reads and setProbe writes. Both coordinates use
// SchemaDiffFloat32 because the service record holds 32-bit floats: a configured 0.1 returns as
// 0.10000000149011612, which a plain comparison of doubles would see as a change. The auth_token
// is computed and sensitive; create and import store it and a read leaves it alone. Labels go
// through validateProbeLabels, which applies the record's own rule to each pair until one is
// refused. The map is also the starting point for dataSourceProbe, so a new attribute has to be
// considered for that data source as well.
schema::SchemaMap probeSchema() {
  return {
      {"id", Attr({.Type = schema::TypeString, .Computed = true, .Description = "The ID of the probe."})},
      {"tenant_id", Attr({.Type = schema::TypeInt, .Computed = true, .Description = "The tenant ID of the probe."})},
      {"auth_token", Attr({.Type = schema::TypeString, .Computed = true, .Sensitive = true,
                           .Description = "The probe authentication token. Your probe must use this to authenticate "
                                          "with Synthetic Monitoring."})},
      {"name", Attr({.Type = schema::TypeString, .Required = true, .Description = "Name of the probe."})},
      {"latitude", Attr({.Type = schema::TypeFloat, .Required = true, .Description = "Latitude coordinates.",
                         .DiffSuppressFunc = common::SchemaDiffFloat32})},
      {"longitude", Attr({.Type = schema::TypeFloat, .Required = true, .Description = "Longitude coordinates.",
                          .DiffSuppressFunc = common::SchemaDiffFloat32})},
      {"region", Attr({.Type = schema::TypeString, .Required = true, .Description = "Region of the probe."})},
      {"labels", Attr({.Type = schema::TypeMap, .Optional = true,
                       .Description = "Custom labels to be included with collected metrics and logs.",
                       .Elem = Attr({.Type = schema::TypeString}), .ValidateDiagFunc = validateProbeLabels})},
      {"public", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(false),
                       .Description = "Public probes are run by the service operator and can be used by all users. "
                                      "Only the operator's managed public probes are set to `true`."})},
      {"disable_scripted_checks", Attr({.Type = schema::TypeBool, .Optional = true, .Default = Value(false),
                                        .Description = "Disables scripted checks for this probe."})},
  };
}

}  // namespace syntheticmonitoring
