#!/usr/bin/env bash
# The display session area is shared with processes built for the 32-bit ARM
# board: compile the layout assertions with the board's compiler and C library.
# Usage: arm-layout.sh <source dir> <build dir>   (the build dir is not used)
set -euo pipefail
src=${1:?source dir}
cxx=arm-linux-gnueabihf-g++
if ! command -v "$cxx" >/dev/null; then
  echo "arm-layout: $cxx not found (package g++-arm-linux-gnueabihf)" >&2
  exit 1
fi
for check in "$src"/rdm/layout/area_gen*_check.cpp; do
  "$cxx" -std=c++17 -Wall -Wextra -Werror -fsyntax-only "$check"
  echo "arm-layout: $(basename "$check") ok"
done
