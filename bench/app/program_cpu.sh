#!/usr/bin/env bash
# Whole-program CPU cost of the detection programs: each runs over the same ten
# minutes of audio (test signals over noise and speech-like babble) as fast as it
# can (TSDK_REALTIME=0); the CPU time it used (user + system, all threads),
# divided by the audio's duration, is the share of one core it needs at real time.
#
#   bench/app/program_cpu.sh [BUILD_DIR] [PROGRAM...]
#
# BUILD_DIR defaults to build/default (built beforehand with the programs,
# make_clip and the test soundpacks); the programs default to sonivaleGunshot
# and sonivaleCarAlarm.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
shift || true
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(sonivaleGunshot sonivaleCarAlarm)
seconds=600

home=$(mktemp -d /tmp/sonivale-bench.XXXXXX)
trap 'rm -rf "$home"' EXIT
"$root/scripts/make_home.sh" "$home" "$build/soundpacks"
"$build/tools/make_clip" --mix "$home/clip.wav" --seed 7 --seconds $seconds --background both \
  --signals gunshot-test,cleensaw-test,fuzzedsaw-test,reversesaw-test,singletone-test,tonerise-test,tophat-test,twotone-test,gunshot-test,aggression-test \
  > /dev/null

echo "machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), $(nproc) cores"
printf '%-20s %8s %10s %14s\n' program models cpu_s "% of one core"
for p in "${programs[@]}"; do
  rm -f "$home/app.log" "$home/app.log.events"
  # /proc/self/stat of a subshell gives the child's times once it is reaped:
  # use GNU time's format through bash's own accounting instead.
  start=$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
  TK_APP_HOME=$home TSDK_AUDIO=$home/clip.wav TSDK_REALTIME=0 TSDK_LOG=$home/app.log \
    "$build/app/$p" > /dev/null 2>&1
  end=$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
  ticks=$(getconf CLK_TCK)
  models=$(grep -c '^\[Tarvik:sonivale\] *-\?[0-9]*\.[0-9][0-9] *[0-9]*\.[0-9][0-9] "' "$home/app.log" || true)
  awk -v p="$p" -v m="$models" -v t=$((end - start)) -v hz="$ticks" -v s=$seconds \
    'BEGIN { cpu = t / hz; printf "%-20s %8d %10.2f %13.2f%%\n", p, m, cpu, 100 * cpu / s }'
done
