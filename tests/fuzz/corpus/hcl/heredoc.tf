x = <<-EOT
  a ${b} %{ if c }d%{ else }e%{ endif }
  EOT
y = "q$${lit}%%{lit}\u00e9"
