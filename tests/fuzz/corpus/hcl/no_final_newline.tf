# no trailing newline
resource "orvane_folder" "_x" {
  title = "x"
}