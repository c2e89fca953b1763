resource "orvane_folder" "_crlf" {
  title = "Windows line ends"
  uid   = "crlf" # comment
}
