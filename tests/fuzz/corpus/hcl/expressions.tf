// line comment with slashes
/* block
   comment */
variable "count" {
  type    = number
  default = 3
}

resource "orvane_folder" "many" {
  count  = var.count > 0 ? var.count : 1 # trailing comment
  title  = "Folder ${count.index + 1}"
  uid    = format("f-%03d", count.index)
  parent = try(orvane_folder.root[0].uid, null)
  tags   = [for t in var.tags : lower(t) if t != ""]
  index  = { for k, v in var.map : k => upper(v) }
  neg    = -1
  flt    = 1.5e3
  not    = !var.flag
  splat  = orvane_folder.root[*].uid
  math   = (1 + 2) * 3 / 4 % 5 - 6
  logic  = var.a && var.b || !var.c
  cmp    = var.a == var.b && var.c != var.d && var.e <= 2 && var.f >= 3
  multi = [
    "a",
    "b", # comment in list
  ]
  obj = {
    a = 1, b = 2
    "c d" = 3
    (var.key) = 4
  }
  lifecycle {
    ignore_changes = [tags]
  }
  dynamic "perm" {
    for_each = var.perms
    content {
      role = perm.value.role
    }
  }
}

provider "orvane" {
  alias = "cloud"
  url   = "https://example.orvane.net/"
  auth  = "REDACTED"
}

terraform {
  required_providers {
    orvane = {
      source  = "orvane/orvane"
      version = ">=3.0"
    }
  }
}

import {
  provider = orvane.cloud
  to       = orvane_folder.many[0]
  id       = "1:abc/def"
}

single { a = 1 }
empty_block {}
labels "one" "two" three {
}
