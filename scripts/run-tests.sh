#!/usr/bin/env bash
# Runs the test suite of a build that is already made: scripts/run-tests.sh BUILD-DIR [ctest
# arguments]. scripts/test.sh builds and then runs this; CI also runs it as a user who is not
# root, from the build that root made.
set -euo pipefail
build_dir=$1
shift

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build_dir"
# The tests get no terminal: one that reached an interactive child (limactl, ssh in the
# real guest) would be taken over by it and stop the run. ctest ends with this script, each
# test with ctest and each guest with its test, so a run killed midway leaves nothing running.
unset TESSARON_STANDIN_WATCH_PID  # each test names itself
with_parent=()
command -v setpriv >/dev/null && with_parent=(setpriv --pdeathsig KILL)

# The tests' temporary folders go in one folder of this run's own, removed when the run ends
# (Ctrl-C and SIGTERM included), so a test killed midway leaves no folders behind either. It
# is open to all like /tmp: tests that drop privileges stage what the other user runs there.
run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessaron-run.XXXXXX")
chmod 1777 "$run_tmp"
end_run() {
  # A signal ends this script while ctest still runs: end ctest first (its tests end with it,
  # the stand-ins' guests with their tests within a few seconds), then remove the folder.
  pkill -KILL -P $$ -x ctest 2>/dev/null || true
  for _ in $(seq 30); do
    rm -rf "$run_tmp" 2>/dev/null || true
    [ -e "$run_tmp" ] || break
    sleep 0.5
  done
}
trap end_run EXIT
TMPDIR=$run_tmp "${with_parent[@]}" ctest --output-on-failure -j "${TESSARON_TEST_JOBS:-$(nproc)}" "$@" </dev/null
