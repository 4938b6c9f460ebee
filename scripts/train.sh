#!/usr/bin/env bash
# Retrains the soundpack models from scratch and rewrites their JSON sources in
# soundpacks/, then rebuilds the soundpacks and evaluates them. Not part of CI.
#
#   scripts/train.sh [test]        (only the test soundpacks: the default for now)
#     SONIVALE_TRAIN_WORK   scratch directory (default ~/.cache/sonivale-train)
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-/usr/bin/python3}
work=${SONIVALE_TRAIN_WORK:-$HOME/.cache/sonivale-train}
what=${1:-test}

./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zutool make_clip

start=$(date +%s)
case "$what" in
  test)
    "$python" tools/train/train.py testpacks --build build/default --work "$work/test" --out soundpacks/test
    ;;
  *)
    echo "usage: scripts/train.sh [test]" >&2
    exit 2
    ;;
esac
cmake --build --preset default --target soundpack_gunshot_test soundpack_glass_break_test \
  soundpack_car_alarm_test soundpack_aggression_test
echo "train: done in $(( $(date +%s) - start )) s; sources in soundpacks/, report in $work"
