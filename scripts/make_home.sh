#!/usr/bin/env bash
# Lays out a home directory (TK_APP_HOME) for the programs on this machine, the
# way a camera holds it:
#   HOME/*.spk                   the built soundpacks (test and production), directly in the home
#   HOME/html/configparams.xml   demo/configparams.xml (test soundpacks selected)
#   HOME/amixer                  a stand-in for the camera's mixer command that
#                                records each call in HOME/amixer.calls
#
#   scripts/make_home.sh [--clips] HOME [SOUNDPACK_DIR]
#
# SOUNDPACK_DIR defaults to build/default/soundpacks (the build's output); an
# installed tree has them in PREFIX/share/sonivale/soundpacks. --clips turns
# event clips on (EnableEventClips 1): the audio around each detection is kept
# in HOME/events/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
clips=0
if [ "${1:-}" = "--clips" ]; then clips=1; shift; fi
home=${1:?usage: scripts/make_home.sh [--clips] HOME [SOUNDPACK_DIR]}
packs=${2:-$root/build/default/soundpacks}
mkdir -p "$home/html"
cp "$packs"/*.spk "$home/"
cp "$root/demo/configparams.xml" "$home/html/configparams.xml"
if [ $clips = 1 ]; then
  # The tenth value, after the nine the example holds.
  sed -i 's|</ConfigParams>|  <EnableEventClips>1</EnableEventClips>\n</ConfigParams>|' "$home/html/configparams.xml"
  grep -q '<EnableEventClips>1</EnableEventClips>' "$home/html/configparams.xml"
fi
cat > "$home/amixer" <<'SH'
#!/bin/sh
echo "amixer $*" >> "$(dirname "$0")/amixer.calls"
SH
chmod +x "$home/amixer"
