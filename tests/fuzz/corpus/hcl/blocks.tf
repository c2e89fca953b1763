a "x" {
  b { c = 1 }
  d = [for k, v in m : k if v]
  e = {for k in l : k => upper(k)...}
}
