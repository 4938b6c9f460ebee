#!/usr/bin/env bash
# Runs the same generated clips through two builds of the engine's per-frame reports and
# fails on the first byte of difference: the build machine's zutool (reference) and the
# target driver under emulation (candidate), or any other pair that takes
# `features [--frame-length N] [--spike-removal] FILE`.
#
# usage: check_target_identity.sh MAKE_CLIP REFERENCE -- CANDIDATE [ARG...]
#   MAKE_CLIP   the host's make_clip (writes the test clips)
#   REFERENCE   program of the reference side (zutool)
#   CANDIDATE   command of the other side, e.g. qemu-arm -L /usr/arm-linux-gnueabi zu_target_driver
set -euo pipefail

if [ $# -lt 4 ] || [ "$3" != "--" ]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
make_clip=$1
reference=$2
shift 3
candidate=("$@")
for program in "$make_clip" "$reference"; do
  if [ ! -x "$program" ]; then
    echo "check_target_identity: $program is missing: build the host tree (preset default) first" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
runs=0
# compare NAME ARG...: one report of both sides on the same arguments.
compare() {
  local name=$1
  shift
  runs=$((runs + 1))
  "$reference" "$@" >"$work/reference.txt"
  "${candidate[@]}" "$@" >"$work/candidate.txt"
  if cmp -s "$work/reference.txt" "$work/candidate.txt"; then
    echo "same      $name ($(wc -l <"$work/reference.txt") lines)"
  else
    failures=$((failures + 1))
    echo "DIFFERENT $name"
    diff "$work/reference.txt" "$work/candidate.txt" | head -n 6 | cut -c 1-300
  fi
}

# Seven seconds cover every scene of make_clip once: silence, tone, noise bursts, chirp,
# shot-like burst, clipped tone, clicks on quiet noise.
for rate in 8000 16000 44100; do
  "$make_clip" "$work/clip_$rate.wav" --seconds 7 --rate "$rate" >/dev/null
  compare "features ${rate} Hz, 256-sample frames" features "$work/clip_$rate.wav"
done
compare "features 16000 Hz, 128-sample frames" features --frame-length 128 "$work/clip_16000.wav"
compare "features 44100 Hz, 512-sample frames" features --frame-length 512 "$work/clip_44100.wav"
compare "features 16000 Hz, spike removal" features --spike-removal "$work/clip_16000.wav"

echo "$((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
