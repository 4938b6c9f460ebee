#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the normal build, the
# AddressSanitizer + UndefinedBehaviorSanitizer build, the short fuzz runs, and the
# 32-bit ARM soft-float (armel) cross build under qemu-arm, which also compares its
# reports, programs and package with the normal build's (so default comes first) and
# checks that the per-frame code reaches no floating point and no allocation. Last, the plain Release
# build a user or a packager makes (no preset, so no warnings as errors) must build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh test

for preset in default sanitize fuzz armel; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== release (a plain build, as a user or a packager makes it) ==="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release
# Without the tests the tree needs neither GoogleTest nor Google Benchmark.
cmake -S . -B build/release-notests -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
echo "all tests passed"
