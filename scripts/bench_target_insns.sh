#!/usr/bin/env bash
# Instructions per frame of an armel program, counted under emulation: qemu-arm logs
# every translation block it translates with its guest instructions (-d in_asm) and,
# with block chaining off (nochain), every block it executes (-d exec); the executed
# instructions are the sum of the executed blocks' lengths. The program runs twice,
# with A and B frames; (count_B - count_A) / (B - A) is the cost of one frame without
# start-up and set-up. With -s, qemu translates one instruction per block (-singlestep)
# and the count is simply the number of executed blocks (slower; a cross-check).
#
# usage: bench_target_insns.sh [-s] [-a A] [-b B] PROGRAM MODE [ARG...]
#   runs PROGRAM MODE FRAMES ARG... (zu_frame_bench's command line); A=8 and B=24 frames
#   by default. QEMU_LD_PREFIX (default /usr/local/lib/sonivale-armel, the armel root
#   scripts/setup.sh unpacks) is the target's root. For whole programs (every thread,
#   at real time, with heap and code size): scripts/bench_program_cost.py.
set -euo pipefail
a=8
b=24
single=0
while getopts "a:b:s" opt; do
  case $opt in
    a) a=$OPTARG ;;
    b) b=$OPTARG ;;
    s) single=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $# -lt 2 ] || [ "$a" -ge "$b" ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
program=$1
mode=$2
shift 2
args=("$@")
root=${QEMU_LD_PREFIX:-/usr/local/lib/sonivale-armel}

count() {
  local frames=$1
  # stdout of the program is discarded; the log goes to stderr.
  if [ "$single" -eq 1 ]; then
    qemu-arm -L "$root" -singlestep -d exec,nochain "$program" "$mode" "$frames" "${args[@]}" \
      2>&1 >/dev/null | grep -c '^Trace'
    return
  fi
  qemu-arm -L "$root" -d in_asm,exec,nochain "$program" "$mode" "$frames" "${args[@]}" 2>&1 >/dev/null |
    awk '
      function key(hex) { sub(/^0x/, "", hex); sub(/^0+/, "", hex); return tolower(hex) }
      /^IN:/ { block = 1; pc = ""; n = 0; next }
      block && /^0x[0-9a-fA-F]+:/ { if (pc == "") pc = key(substr($1, 1, length($1) - 1)); n++; next }
      block && /^$/ { if (pc != "") size[pc] = n; block = 0; next }
      /^Trace / {
        split($4, f, "/")
        k = key(f[2])
        if (k in size) total += size[k]; else { total += 1; unknown++ }
      }
      END {
        if (unknown) printf "bench_target_insns: %d executed blocks of unknown length\n", unknown > "/dev/stderr"
        printf "%d\n", total
      }'
}
ia=$(count "$a")
ib=$(count "$b")
echo "$mode $*: $(( (ib - ia) / (b - a) )) instructions per frame ($ia at $a frames, $ib at $b)"
