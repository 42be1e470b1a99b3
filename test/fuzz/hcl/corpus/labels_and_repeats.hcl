service "web" {
  port = 80
  check "http" { path = "/health" }
}
service "db" { port = 5432 }
service { x = 1 }
service { x = 2 }
