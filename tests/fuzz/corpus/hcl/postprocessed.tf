resource "orvane_dashboard" "_abc" {
  config_json = file("${path.module}/files/_abc.json")
  folder      = orvane_folder._f1.uid
}

resource "orvane_folder" "_f1" {
  title = "Production ✓ — équipe"
  uid   = "f1"
}

resource "orvane_notification_policy" "_policy" {
  contact_point   = orvane_contact_point._ops.name
  group_by        = ["alertname", "orvane_folder"]
  group_wait      = "30s"
  repeat_interval = "4h"
  policy {
    contact_point = orvane_contact_point._ops.name
    continue      = false
    matcher {
      label = "severity"
      match = "="
      value = "critical"
    }
    mute_timings = [orvane_mute_timing._weekends.name]
  }
}

resource "orvane_data_source" "_prom" {
  access_mode = "proxy"
  json_data_encoded = jsonencode({
    httpMethod   = "POST"
    manageAlerts = true
    "prometheus-type" = "Prometheus"
    exemplarTraceIdDestinations = [{
      datasourceUid = "tempo"
      name          = "trace_id"
    }]
    nested = {
      deep = {
        list = [1, 2.5, -3, null, true]
      }
    }
  })
  name = "Prometheus"
  type = "prometheus"
  url  = "http://prometheus:9090"
}

resource "orvane_synthetic_monitoring_check" "_42" {
  enabled   = true
  frequency = 60000
  job       = "ping"
  labels    = {}
  probes    = [1, 2, 3]
  target    = "example.com"
  settings {
    ping {
      dont_fragment   = false
      ip_version      = "V4"
    }
  }
}
