#!/bin/sh
# Fails when clang-format would change any tracked C or C++ source.
set -eu
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
