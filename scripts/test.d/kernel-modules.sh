#!/usr/bin/env bash
# The kernel modules are kernel code: compile each one out of tree against
# Debian's kernel headers (package linux-headers-amd64), besides the build
# against the kernel stand-in. Loading them is not possible here.
# Usage: kernel-modules.sh <source dir> <build dir>
set -euo pipefail
src=${1:?source dir}
build=$(realpath "${2:?build dir}")
tree=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1)
if [ -z "$tree" ] || [ ! -f "$tree/Makefile" ]; then
  echo "kernel-modules: no kernel headers under /usr/src (package linux-headers-amd64)" >&2
  exit 1
fi
work="$build/kernel-oot"
rm -rf "$work"
mkdir -p "$work"
cp -r "$src/kernel/include" "$work/include"
for dir in "$src"/kernel/*/; do
  module=$(basename "$dir")
  [ -f "$dir/Kbuild" ] || continue
  mkdir -p "$work/$module"
  cp "$dir"/*.c "$dir/Kbuild" "$work/$module/"
  if ! make -s -C "$tree" M="$work/$module" modules >"$work/$module.log" 2>&1; then
    cat "$work/$module.log" >&2
    echo "kernel-modules: $module does not build against $(basename "$tree")" >&2
    exit 1
  fi
  echo "kernel-modules: $module.ko built against $(basename "$tree")"
done
