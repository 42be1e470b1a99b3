# What made the build a benchmark runs, printed with its figures: the
# linker (and whether it packed the binaries' relocations) differs with
# the builder's toolchain, and so do start times and sizes. Sourced by
# every benchmark script.
#
#   source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
#   print_build_info "$build"        # "build: build/ linked by LLD 19.1.7 ...; relative relocations packed"
#
# The build writes "linker.txt" when it is configured (cmake/Kelvane.cmake).

# print_build_info <build-dir> [label]: one line on standard output.
print_build_info() {
  local dir=$1 label=${2:-build} linker root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  # A relative build folder: from here, or else from the checkout.
  [[ $dir = /* || -d $dir ]] || dir=$root/$dir
  if [[ -r $dir/linker.txt ]]; then
    linker=$(head -n 1 "$dir/linker.txt")
  else
    linker="an unknown linker (no $dir/linker.txt: configure the build again)"
  fi
  echo "$label: $dir linked by $linker"
}
