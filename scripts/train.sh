#!/usr/bin/env bash
# Retrains the soundpack models from scratch, rewrites their JSON sources in
# soundpacks/, rebuilds the soundpacks and evaluates them with the engine on the
# held-out test split (tables and figures in docs/). Not part of CI.
#
#   scripts/train.sh [test]        (the test soundpacks)
#   scripts/train.sh production    (the production soundpacks; fetches the recordings
#                                   of data/manifest.csv first)
#     SONIVALE_TRAIN_WORK   scratch directory (default ~/.cache/sonivale-train)
#     SONIVALE_DATA         the recordings' cache (default ~/.cache/sonivale-data)
#   scripts/train.sh crossval PACK [FOLDS] [-- TRAINER OPTIONS]
#                                  (cross-validation of one production soundpack by
#                                   source, tools/train/crossval.py; the pooled table
#                                   and DET figure in docs/figures/crossval_PACK*)
#     SONIVALE_TRAIN_PACKS  production soundpacks to retrain (default
#                           gunshot,glass_break,car_alarm); aggression keeps its
#                           committed source and is evaluated as it is: retrained with
#                           this trainer it finds no more on validation
#                           (docs/soundpacks-history.md, "Which models ship")
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-/usr/bin/python3}
work=${SONIVALE_TRAIN_WORK:-$HOME/.cache/sonivale-train}
what=${1:-test}

./scripts/setup.sh train
cmake --preset default >/dev/null
cmake --build --preset default --target zutool make_clip

start=$(date +%s)
case "$what" in
  test)
    "$python" tools/train/train.py testpacks --build build/default --work "$work/test" --out soundpacks/test
    cmake --build --preset default --target soundpack_gunshot_test soundpack_glass_break_test \
      soundpack_car_alarm_test soundpack_aggression_test
    mkdir -p docs/figures
    eval_pack() {  # stem, model=signal list
      "$python" tools/train/evaluate.py --build build/default --annotations "$work/test/test_split.csv" \
        --spk "build/default/soundpacks/$1.spk" --sources soundpacks/test --min-detection 100 \
        --classes "$2" --table "docs/figures/$1.md" --png "docs/figures/$1.png"
    }
    eval_pack gunshot_test Test_Gunshot=gunshot-test
    eval_pack glass_break_test Test_Plate_Glass=plate-glass-test,Test_Tempered_Glass=tempered-glass-test
    eval_pack car_alarm_test "Test_Cleensaw=cleensaw-test,Test_Fuzzedsaw=fuzzedsaw-test,Test_Reversesaw=reversesaw-test,Test_Singletone=singletone-test,Test_Tonerise=tonerise-test,Test_Tophat=tophat-test,Test_Twotone=twotone-test"
    eval_pack aggression_test Test_Aggression=aggression-test
    ;;
  production)
    ./scripts/fetch_training_data.sh
    "$python" tools/train/train.py production --build build/default --work "$work/production" \
      --data "${SONIVALE_DATA:-$HOME/.cache/sonivale-data}" \
      --out soundpacks/production --packs "${SONIVALE_TRAIN_PACKS:-gunshot,glass_break,car_alarm}"
    cmake --preset default >/dev/null     # the production soundpacks are built once their sources exist
    cmake --build --preset default --target soundpack_gunshot soundpack_glass_break \
      soundpack_car_alarm soundpack_aggression
    mkdir -p docs/figures
    pack_args() {  # stem -> its MIN_DETECTION and MODEL=CLASS,... as the trainer has them
      "$python" - "$1" <<'PY'
import sys
sys.path.insert(0, "tools/train")
import production
pack = next(p for p in production.PACKS if p[0] == sys.argv[1])
print(pack[2], ",".join(f"{m}={c}" for m, c in pack[3]))
PY
    }
    eval_pack() {  # stem
      local w="$work/production" md classes
      read -r md classes < <(pack_args "$1")
      local common=(--build build/default --spk "build/default/soundpacks/$1.spk"
        --sources soundpacks/production --min-detection "$md" --classes "$classes")
      # every held-out recording heard alone over faint noise (per soundpack)
      "$python" tools/train/evaluate.py "${common[@]}" --view one --annotations "$w/test_one_at_a_time.csv" \
        --table "docs/figures/$1_one_at_a_time.md" --png "docs/figures/$1_one_at_a_time.png" --json "$w/$1_one.json"
      # hours of held-out ordinary sound, recordings joined with gentle fades
      "$python" tools/train/evaluate.py "${common[@]}" --view stream --placements "$w/test_streams.csv" \
        --recall-json "$w/$1_one.json" --json "$w/$1_streams.json" \
        --table "docs/figures/$1_streams.md" --png "docs/figures/$1_streams.png"
      # the mixed clips: events over backgrounds, per model
      "$python" tools/train/evaluate.py "${common[@]}" --annotations "$w/test_split.csv" \
        --table "docs/figures/$1.md" --png "docs/figures/$1.png"
      # the validation split the default was chosen on, as the engine hears it
      "$python" tools/train/evaluate.py "${common[@]}" --view one --annotations "$w/val_one_at_a_time.csv" \
        --table "docs/figures/$1_val_one_at_a_time.md" --json "$w/$1_val_one.json"
      "$python" tools/train/evaluate.py "${common[@]}" --view stream --placements "$w/val_streams.csv" \
        --table "docs/figures/$1_val_streams.md" --json "$w/$1_val_streams.json"
    }
    for stem in gunshot glass_break car_alarm aggression; do
      eval_pack "$stem"
    done
    "$python" tools/train/summary.py "$work/production" > docs/figures/summary.md
    ;;
  crossval)
    pack=${2:?usage: scripts/train.sh crossval PACK [FOLDS] [-- TRAINER OPTIONS]}
    shift 2
    folds=()
    if [ $# -gt 0 ] && [ "$1" != -- ]; then folds=(--folds "$1"); shift; fi
    # trainer options name the trial: its own work directory and figures
    trial=$(printf '%s' "$*" | tr -c 'A-Za-z0-9=.\n' '_' | sed 's/_\+/_/g; s/^_//; s/_$//')
    tag=${trial:+_$trial}
    # a trial takes the clips and features of the run without options, when that
    # ran first on the same folds, and is reported beside it
    prepared=() systems=trainer=trained,today,7efefef
    if [ -n "$tag" ] && [ -f "$work/crossval/$pack/folds.csv" ]; then
      prepared=(--prepared "$work/crossval/$pack")
      # options that change the training clips make them again in the trial
      case "$*" in *augment*|*--clips*) prepared+=(--regenerate train) ;; esac
      systems="trial=trained,trainer=$pack:trained,today,7efefef"
    fi
    ./scripts/fetch_training_data.sh
    "$python" tools/train/crossval.py run --pack "$pack" --work "$work/crossval/$pack$tag" \
      --data "${SONIVALE_DATA:-$HOME/.cache/sonivale-data}" --build build/default --balance-streams \
      "${folds[@]}" "${prepared[@]}" "$@"
    mkdir -p docs/figures
    "$python" tools/train/crossval.py report --pack "$pack" --work "$work/crossval/$pack$tag" --systems "$systems" \
      --table "docs/figures/crossval_$pack$tag.md" --png "docs/figures/crossval_$pack$tag.png"
    ;;
  *)
    echo "usage: scripts/train.sh [test|production|crossval PACK [FOLDS] [-- TRAINER OPTIONS]]" >&2
    exit 2
    ;;
esac
echo "train: done in $(( $(date +%s) - start )) s; sources in soundpacks/, evaluation in docs/figures/"
