#!/usr/bin/env bash
# Runs the same generated clips through two builds of the engine's per-frame reports and
# fails on any byte of difference: the build machine's zutool (reference) and the target
# driver under emulation (candidate), or any other pair that takes zutool's
# `features [--frame-length N] [--spike-removal] FILE` and `scan --raw ... AUDIO`.
# The scans use models built by the reference zutool from tools/examples (at each clip's
# sample rate), soundpacks packed from them, and every soundpack (16000 Hz) found in the
# folder SONIVALE_IDENTITY_SPK_DIR when that is set (the host build's soundpacks).
#
# usage: check_target_identity.sh MAKE_CLIP REFERENCE -- CANDIDATE [ARG...]
#   MAKE_CLIP   the host's make_clip (writes the test clips)
#   REFERENCE   program of the reference side (zutool)
#   CANDIDATE   command of the other side, e.g. qemu-arm -L /usr/arm-linux-gnueabi zu_target_driver
set -euo pipefail

if [ $# -lt 4 ] || [ "$3" != "--" ]; then
  sed -n '2,15p' "$0" >&2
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
    echo "same      $name ($(wc -l <"$work/reference.txt") lines, $(grep -c '^E ' "$work/reference.txt") events)"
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

# Models of tools/examples at each rate, signed with the project's key by the reference
# zutool, and a soundpack of them with a minimum detection time. The "eventful" tone
# model has its threshold inside the range of its scores on these clips, so its scans
# raise and withdraw detections.
examples=$(cd "$(dirname "$0")/../tools/examples" && pwd)
for rate in 8000 16000 44100; do
  models=()
  for source in "$examples"/*.json; do
    name=$(basename "$source" .json)
    sed "s/\"sample_rate\": *16000/\"sample_rate\": $rate/" "$source" >"$work/${name}_$rate.json"
    "$reference" model build "$work/${name}_$rate.json" -o "$work/${name}_$rate.bsmf" >/dev/null
    models+=(--model "$work/${name}_$rate.bsmf")
  done
  blobs=("$work"/*_"$rate".bsmf)
  SOURCE_DATE_EPOCH=1700000000 "$reference" spk pack -o "$work/pack_$rate.spk" --name "Pack $rate" \
    --min-detection 300 "${blobs[@]}" >/dev/null
  sed -e 's/"default_threshold": *[-0-9.]*/"default_threshold": 5.38/' \
      -e 's/"name": *"example_tone"/"name": "eventful"/' "$work/example_tone_$rate.json" \
      >"$work/eventful_$rate.json"
  "$reference" model build "$work/eventful_$rate.json" -o "$work/eventful_$rate.model" >/dev/null
  SOURCE_DATE_EPOCH=1700000000 "$reference" spk pack -o "$work/events_$rate.spk" \
    --name "Events $rate" --min-detection 100 "$work/eventful_$rate.model" \
    "$work/example_knock_$rate.bsmf" >/dev/null
  compare "scan ${rate} Hz, model files" scan --raw "${models[@]}" "$work/clip_$rate.wav"
  compare "scan ${rate} Hz, soundpack" scan --raw --spk "$work/pack_$rate.spk" "$work/clip_$rate.wav"
  compare "scan ${rate} Hz, eventful model file" scan --raw --model "$work/eventful_$rate.model" \
    "$work/clip_$rate.wav"
  compare "scan ${rate} Hz, eventful soundpack, clip detection" scan --raw --clip-detection \
    --spk "$work/events_$rate.spk" "$work/clip_$rate.wav"
done
seven=()
for i in 1 2 3 4 5 6 7; do seven+=(--model "$work/example_tone_16000.bsmf"); done
compare "scan 16000 Hz, seven models, low trigger level" scan --raw --trigger-level -100 \
  "${seven[@]}" "$work/clip_16000.wav"
compare "scan 16000 Hz, soundpack, clip detection, spike removal, sensitivity 80" scan --raw \
  --clip-detection --spike-removal --sensitivity 80 --trigger-level -70 \
  --spk "$work/pack_16000.spk" "$work/clip_16000.wav"
compare "scan 16000 Hz, 128-sample frames" scan --raw --frame-length 128 \
  --spk "$work/pack_16000.spk" "$work/clip_16000.wav"
if [ -n "${SONIVALE_IDENTITY_SPK_DIR:-}" ]; then
  shopt -s nullglob
  for spk in "$SONIVALE_IDENTITY_SPK_DIR"/*.spk; do
    compare "scan 16000 Hz, $(basename "$spk")" scan --raw --spk "$spk" "$work/clip_16000.wav"
    compare "scan 16000 Hz, $(basename "$spk"), clip detection, spike removal" scan --raw \
      --clip-detection --spike-removal --spk "$spk" "$work/clip_16000.wav"
  done
  shopt -u nullglob
fi

echo "$((runs - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
