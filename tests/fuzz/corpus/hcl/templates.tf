locals {
  plain        = "no templates here"
  escaped      = "literal $${not_interpolated} and %%{ not_a_directive }"
  interpolated = "prefix-${var.name}-suffix"
  only_interp  = "${var.name}"
  nested_quote = "a ${lookup(var.map, "key", "default")} b"
  directive    = "%{ if var.enabled }on%{ else }off%{ endif }"
  loop         = "%{ for k, v in var.tags ~}${k}=${v};%{ endfor }"
  strip        = "x ${~ var.a ~} y"
  escapes      = "tab\there \"quoted\" back\\slash \u00e9 \U0001F600 newline\n"
  number_in    = "v${1}"
  unicode      = "日本語 ✓ émoji 😀"
  empty        = ""
  dollar       = "cost: $5 and 100%"
}

resource "orvane_message_template" "_tpl" {
  name     = "tpl"
  template = <<EOT
{{ define "custom.title" }}
  [{{ .Status | toUpper }}] $${literal} ${var.interpolated}
{{ end }}
EOT
}

resource "orvane_mute_timing" "_weekends" {
  name = "weekends"
  description = <<-EOT
    Weekend silence
      indented line
    end %%{ raw }
    EOT
  intervals {
    weekdays = ["saturday", "sunday"]
  }
}
