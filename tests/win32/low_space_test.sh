#!/usr/bin/env bash
# Mounts a 1 MB tmpfs, maps a free Wine drive letter to it and runs the
# low-space test against it. Exits 77 (skipped) where mounting is not allowed.
set -u
test_exe=$1
wine_run=$2
prefix=${WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/wineprefix}

mountpoint=$(mktemp -d)
if ! mount -t tmpfs -o size=1m tmpfs "$mountpoint" 2>/dev/null; then
  rmdir "$mountpoint"
  echo "low-space test skipped: cannot mount a tmpfs here"
  exit 77
fi
letter=
for candidate in t u v w x y; do
  if [ ! -e "$prefix/dosdevices/$candidate:" ]; then
    letter=$candidate
    break
  fi
done
cleanup() {
  [ -n "$letter" ] && rm -f "$prefix/dosdevices/$letter:"
  umount "$mountpoint" 2>/dev/null
  rmdir "$mountpoint" 2>/dev/null
}
trap cleanup EXIT
[ -n "$letter" ] || { echo "no free drive letter"; exit 1; }
ln -s "$mountpoint" "$prefix/dosdevices/$letter:"

QB_LOWSPACE_DRIVE="${letter^^}:" "$wine_run" "$test_exe" --gtest_filter='LowSpace.*'
