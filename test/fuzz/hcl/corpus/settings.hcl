# agent settings
hostname = "web-1"
api_key  = "abc"
tags     = ["env:prod", "role:web"]

logs_config {
  enabled = true
  run_path = "/var/run"
}
