# __generated__ by Terraform
# Please review these resources and move them into your main configuration files.

# __generated__ by Terraform from "f-1"
resource "orvane_folder" "_f-1" {
  org_id            = "1"
  parent_folder_uid = "f-1"
  title             = "Team <A> & B"
  uid               = "f-1"
}

# __generated__ by Terraform from "cp1"
resource "orvane_contact_point" "_cp1" {
  auth_token = null
  name       = "cp1"
  org_id     = "1"
  settings   = "{\"addresses\":\"ops@example.com\",\"note\":\"<b>&amp;</b>\"}"
  email {
    addresses = ["ops@example.com"]
    message   = null
  }
}

# __generated__ by Terraform from "dash1"
resource "orvane_dashboard" "_dash1" {
  config_json = "{\"panels\":[],\"title\":\"Dash One\",\"uid\":\"dash1\"}"
  folder      = "f-1"
  message     = null
  org_id      = "1"
  overwrite   = null
}

# __generated__ by Terraform from "a_b"
resource "orvane_folder" "_a_b_2" {
  org_id            = "1"
  parent_folder_uid = "f-1"
  title             = "Underscore"
  uid               = "a_b"
}

# __generated__ by Terraform from "a/b"
resource "orvane_folder" "_a_b" {
  org_id = "1"
  title  = "Slash"
  uid    = "a/b"
}
