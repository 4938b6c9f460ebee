#!/usr/bin/env bash
# Instructions per frame of an armel program, counted under emulation: qemu-arm runs it
# one guest instruction per translation block (-singlestep) without block chaining, and
# logs every executed block (-d exec,nochain), so the log has one line per executed
# instruction. The program runs twice, with A and B frames; (count_B - count_A) / (B - A)
# is the cost of one frame without start-up and set-up.
#
# usage: bench_target_insns.sh [-a A] [-b B] PROGRAM MODE [ARG...]
#   runs PROGRAM MODE FRAMES ARG... (zu_frame_bench's command line); A=8 and B=24 frames
#   by default. QEMU_LD_PREFIX (default /usr/arm-linux-gnueabi) is the target's root.
set -euo pipefail
a=8
b=24
while getopts "a:b:" opt; do
  case $opt in
    a) a=$OPTARG ;;
    b) b=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 2 ] || [ "$a" -ge "$b" ]; then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
program=$1
mode=$2
shift 2
args=("$@")
root=${QEMU_LD_PREFIX:-/usr/arm-linux-gnueabi}

count() {
  local frames=$1
  # stdout of the program is discarded; the log goes to stderr.
  qemu-arm -L "$root" -singlestep -d exec,nochain "$program" "$mode" "$frames" "${args[@]}" 2>&1 >/dev/null |
    grep -c '^Trace'
}
ia=$(count "$a")
ib=$(count "$b")
echo "$mode $*: $(( (ib - ia) / (b - a) )) instructions per frame ($ia at $a frames, $ib at $b)"
