#!/usr/bin/env bash
# The kernel modules are kernel code: compile each one out of tree against
# Debian's kernel headers (package linux-headers-amd64), besides the build
# against the kernel stand-in. Loading them is not possible here.
# The boards' Linux 3.14 compiles kernel C as gnu89 (no declarations in
# `for` statements or after statements), which Debian's headers no longer
# build with: each module is also compiled so against the kernel stand-in's
# headers, which give the 3.14 interface.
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
  for c in "$dir"/*.c; do
    if ! gcc -std=gnu89 -Wall -Wextra -Wno-unused-parameter -Wdeclaration-after-statement -Werror \
        -I "$src/platform/kernel/include" -I "$src/kernel/include" -c -o /dev/null "$c"; then
      echo "kernel-modules: $module is not gnu89 kernel C, as Linux 3.14 builds it" >&2
      exit 1
    fi
  done
  echo "kernel-modules: $module built as gnu89"
done
