#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
# TESSARON_SANITIZE=1 runs it in the AddressSanitizer/UBSan build (what CI does).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build_dir="$root/build"
[ "${TESSARON_SANITIZE:-0}" = 1 ] && build_dir="$root/build-asan"

# The real guest's image (root only, cached per machine) is made while the tree builds, so
# that the guest test's time goes to the guest. Without it that test says why it did not run.
image_log=$(mktemp)
image_pid=
if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/build-guest-image.sh" >"$image_log" 2>&1 </dev/null &
  image_pid=$!
fi
"$root/scripts/build.sh" "$build_dir"
if [ -n "$image_pid" ]; then
  wait "$image_pid" || echo "The guest image could not be built (the real-guest test will say why):" >&2
  cat "$image_log" >&2
fi
rm -f "$image_log"

exec "$root/scripts/run-tests.sh" "$build_dir" "$@"
