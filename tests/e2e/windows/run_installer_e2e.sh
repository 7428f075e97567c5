#!/usr/bin/env bash
# Runs installer_e2e_test.exe under Wine in a fresh prefix of its own, so the
# service it installs never meets the prefix the other tests share, while
# holding the lock on the product port 9300 that other such tests take too.
#   run_installer_e2e.sh TEST_EXE SETUP_EXE HAS_TRAY(0|1) SCRATCH_DIR
set -euo pipefail
test_exe=$1 setup_exe=$2 has_tray=$3 scratch=$4

exec 9>/tmp/fernwick-port-9300.lock
flock 9

export WINEPREFIX="$scratch/wine-installer-e2e"
export WINEDEBUG=-all
rm -rf "$WINEPREFIX"
mkdir -p "$scratch"
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"; }
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
wineserver -w

export FERNWICK_SETUP_EXE=$(winepath -w "$setup_exe" 2>/dev/null)
export FERNWICK_SETUP_HAS_TRAY=$has_tray
wine "$test_exe"
