#!/usr/bin/env bash
# Sets up the machine, builds sonivaleDemo with the test soundpacks, makes a clip
# holding every test signal over noise and speech-like babble, runs the program
# on it through the host SDK with a throw-away home, and prints the camera events
# it raised next to where the signals were placed, and the event clips it kept
# (the audio around each detection, in HOME/events/).
#
#   scripts/demo.sh          run through the clip as fast as it goes
#   scripts/demo.sh --live   play it at real time, looping, with the audio-level
#                            page served until Ctrl-C
set -euo pipefail
cd "$(dirname "$0")/.."
live=0
[ "${1:-}" = "--live" ] && live=1

./scripts/setup.sh demo
cmake --preset default >/dev/null
cmake --build --preset default --target sonivaleDemo make_clip \
  soundpack_gunshot_test soundpack_glass_break_test soundpack_car_alarm_test soundpack_aggression_test

bin=build/default
home=$(mktemp -d /tmp/sonivale-demo.XXXXXX)
./scripts/make_home.sh --clips "$home" "$bin/soundpacks"

signals=plate-glass-test,gunshot-test,aggression-test,cleensaw-test,tempered-glass-test
signals=$signals,fuzzedsaw-test,reversesaw-test,singletone-test,tonerise-test,tophat-test,twotone-test
"$bin/tools/make_clip" --mix "$home/clip.wav" --seed 2 --seconds 70 --background both --snr 20:30 \
  --signals "$signals" > "$home/placements.tsv"

host=$(hostname -I 2>/dev/null | awk '{print $1}')
page="http://${host:-127.0.0.1}:7681/"
if [ $live = 1 ]; then
  echo "Playing $home/clip.wav at real time, looping. Audio level page: $page (Ctrl-C stops)"
  echo "The page's files are served from /usr/apps/sonivaleDemo/html: install them with"
  echo "  cmake --install build/default --component web"
  TK_APP_HOME=$home TSDK_AUDIO=$home/clip.wav TSDK_AT_END=loop TSDK_LOG=$home/app.log \
    "$bin/app/sonivaleDemo" || true
else
  TK_APP_HOME=$home TSDK_AUDIO=$home/clip.wav TSDK_REALTIME=0 TSDK_LOG=$home/app.log \
    "$bin/app/sonivaleDemo" > "$home/program.out" 2>&1
fi

# Each camera event comes from one START record of the log, in the same order;
# the record's time is where in the audio the detection began.
python3 - "$home" <<'PY'
import json, re, sys
home = sys.argv[1]
placed = [l.split('\t') for l in open(f'{home}/placements.tsv').read().splitlines()]
log = open(f'{home}/app.log', errors='replace').read()
# Every record line, in publishing order: its number is the feed's sequence number.
records = [(int(m.group(1)) / 1000, m.group(2), m.group(3)) for m in re.finditer(
    r'\] \S+ \S+ : (\d+),[^,\n]*,(START|END) sp_name = .* type = (DETECTION|SATURATION)\n', log)]
starts = [t for t, state, kind in records if state == 'START' and kind == 'DETECTION']
try:
    lines = open(f'{home}/app.log.events').read().splitlines()
except FileNotFoundError:
    lines = []
names = [re.search(r'<eventName>(.*)</eventName>', json.loads(l)['payload']).group(1) for l in lines]
events = list(zip(starts, names))
print(f"\n{'test signal placed':<22}{'at (s)':>14}   camera event raised")
used = set()
for name, on, off in placed:
    on, off = float(on), float(off)
    hits = [i for i, (t, _) in enumerate(events) if on - 0.5 <= t <= off + 1.0 and i not in used]
    used.update(hits)
    got = ', '.join(f'{events[i][1]} at {events[i][0]:.2f} s' for i in hits) or '(none)'
    print(f'{name:<22}{on:7.2f}-{off:6.2f}   {got}')
for i, (t, n) in enumerate(events):
    if i not in used:
        print(f"{'(no signal there)':<22}{'':>14}   {n} at {t:.2f} s")
print(f'\n{len(events)} camera events for {len(placed)} test signals.')

# Event clips: <run>-<seq>.flac, seq the number of the START record it belongs to.
clips = re.findall(r'Event clip (\S+) written: (\d+) ms, (\d+) bytes\n', log)
if clips:
    print(f"\nEvent clips, the audio from 3 s before each detection to 2 s after it, in {home}/events:")
    start_seqs = [i + 1 for i, (t, state, kind) in enumerate(records) if state == 'START' and kind == 'DETECTION']
    for path, ms, size in clips:
        name = path.rsplit('/', 1)[-1]
        seq = int(name.split('-')[1].split('.')[0])
        k = start_seqs.index(seq) if seq in start_seqs else -1
        what = f'{events[k][1]} at {events[k][0]:.2f} s' if 0 <= k < len(events) else ''
        print(f'  {name:<26}{int(ms) / 1000:5.1f} s {int(size) // 1024:5d} KiB   {what}')
    print("Play one with any audio player (ffplay, sox's play, a browser), or on the page.")
PY
echo "Log: $home/app.log   events: $home/app.log.events"
echo "Audio level page while a program runs: $page   (scripts/demo.sh --live)"
