script = <<EOF
#!/bin/sh
echo "${HOME}"
EOF
indented = <<-EOT
    one
      two
    EOT
crlf = <<EOF
x
EOF
