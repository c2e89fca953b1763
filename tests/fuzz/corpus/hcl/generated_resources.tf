# __generated__ by Terraform
# Please review these resources and move them into your main configuration files.

# __generated__ by Terraform from "abc"
resource "orvane_dashboard" "_abc" {
  config_json = "{\"panels\":[{\"id\":1,\"targets\":[{\"expr\":\"rate(x[5m])\",\"legendFormat\":\"$${instance}\"}],\"title\":\"CPU \\u003e 90%\"}],\"templating\":{\"list\":[{\"query\":\"label_values(up, job)\"}]},\"title\":\"Node \\\"prod\\\"\"}"
  folder      = null
  message     = null
  org_id      = "1"
  overwrite   = null
}

# __generated__ by Terraform from "1:team-a"
resource "orvane_team" "_1_team-a" {
  email          = ""
  ignore_externally_synced_members = true
  members        = []
  name           = "Team A"
  org_id         = "1"
  preferences {
    home_dashboard_uid = ""
    theme              = ""
    timezone           = ""
    week_start         = ""
  }
  team_sync {
    groups = []
  }
}

resource "orvane_contact_point" "_ops" {
  disable_provenance = false
  name               = "ops"
  org_id             = "1"
  email {
    addresses               = ["ops@example.com", "oncall@example.com"]
    disable_resolve_message = false
    message                 = "{{ template \"default.message\" . }}"
    settings                = {}
    single_email            = true
    subject                 = null
  }
  webhook {
    authorization_credentials = null # sensitive
    http_method               = "POST"
    max_alerts                = 0
    url                       = "https://hooks.example.com/x?a=1&b=<2>"
  }
}

resource "orvane_rule_group" "_folder_rules" {
  folder_uid       = "folder"
  interval_seconds = 60
  name             = "rules"
  org_id           = "1"
  rule {
    annotations = {
      description = "Disk {{ $labels.instance }} is ${"$"}{almost} full"
      summary     = "Disk almost full"
    }
    condition      = "C"
    exec_err_state = "Error"
    for            = "5m"
    labels = {
      "team.name" = "infra"
      severity    = "warning"
    }
    name           = "Disk"
    no_data_state  = "NoData"
    data {
      datasource_uid = "prom"
      model          = "{\"expr\":\"node_filesystem_avail_bytes / node_filesystem_size_bytes < 0.1\",\"refId\":\"A\"}"
      query_type     = ""
      ref_id         = "A"
      relative_time_range {
        from = 600
        to   = 0
      }
    }
  }
}
