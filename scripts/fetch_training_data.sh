#!/usr/bin/env bash
# Fetches the freely licensed recordings listed in data/manifest.csv from Debian
# packages (apt-get download + dpkg -x, nothing is installed) and from the
# collections of recordings kept beside the repository in ../shared/data (mod-sounds,
# Freesound recordings with their sources.md; cdda-cc-sounds and kenney-foley-cc0,
# recordings with a SOURCES.tsv of per-file licences) into a cache outside the
# repository, and converts every listed file to a 16 kHz mono 16-bit WAV:
#   $CACHE/wav/<class>/<package>__<path with / as _>.wav
#
#   scripts/fetch_training_data.sh [--update-manifest] [--mod-sounds DIR]
#     SONIVALE_DATA         cache directory (default ~/.cache/sonivale-data)
#     SONIVALE_MOD_SOUNDS   the mod-sounds folder (default: shared/data/mod-sounds
#                           beside the repository, i.e. ../shared/data/mod-sounds)
#     SONIVALE_SHARED_DATA  the folder of the other collections (default ../shared/data)
#
# --update-manifest rebuilds data/manifest.csv from data/sources.csv (class, package,
# file pattern, licence) after fetching the packages that file names.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
cache=${SONIVALE_DATA:-$HOME/.cache/sonivale-data}
python=${PYTHON:-/usr/bin/python3}
update=0
mod_sounds=${SONIVALE_MOD_SOUNDS:-$(dirname "$repo")/shared/data/mod-sounds}
shared_data=${SONIVALE_SHARED_DATA:-$(dirname "$repo")/shared/data}
# collections described file by file in a SOURCES.tsv (tools/train/manifest.py)
collections="cdda-cc-sounds kenney-foley-cc0"
while [ $# -gt 0 ]; do
  case "$1" in
    --update-manifest) update=1 ;;
    --mod-sounds) mod_sounds=${2:?--mod-sounds needs a folder}; shift ;;
    *) echo "usage: scripts/fetch_training_data.sh [--update-manifest] [--mod-sounds DIR]" >&2; exit 2 ;;
  esac
  shift
done

# Kept apart for independent evaluation: never downloaded, opened or used here.
reserved=" 0ad-data alienblaster-data asterisk-core-sounds-en-wav brainparty-data btanks-data
 cube2-data enigma-data freedroidrpg-data hedgewars-data hydrogen-drumkits libreoffice-common
 micropolis-data minetest-data netpanzer-data openarena-data redeclipse-data scorched3d-data
 scratch sonic-pi-samples supertux-data supertuxkart-data triplea trophy-data
 tuxpaint-stamps-default warmux-data warzone2100-data wesnoth-1.16-data xemacs21-basesupport "

list=data/manifest.csv
[ $update = 1 ] && list=data/sources.csv
packages=$(tail -n +2 "$list" | cut -d, -f2 | sort -u | grep -vx -e mod-sounds -e speech-synth \
  $(for c in $collections; do echo "-e $c"; done) || true)

mkdir -p "$cache/debs" "$cache/x" "$cache/wav"
lists() { awk -F, -v p="$1" 'NR > 1 && $2 == p { found = 1 } END { exit !found }' "$list"; }
if lists mod-sounds; then
  if [ ! -f "$mod_sounds/sources.md" ] || [ ! -d "$mod_sounds/sounds" ]; then
    cat >&2 <<EOF
fetch: the mod-sounds recordings are missing: no sources.md and sounds/ in
  $mod_sounds
$list lists files of it. Put the collection (its sounds/ folder of Ogg files,
sources.md and ORIGIN.md) at ../shared/data/mod-sounds beside the repository, or
name its folder with --mod-sounds DIR or SONIVALE_MOD_SOUNDS.
EOF
    exit 1
  fi
  ln -sfn "$(cd "$mod_sounds" && pwd)" "$cache/x/mod-sounds"
fi
for c in $collections; do
  if lists "$c"; then
    if [ ! -f "$shared_data/$c/SOURCES.tsv" ] || [ ! -f "$shared_data/$c/ORIGIN.md" ]; then
      echo "fetch: the $c recordings are missing: no SOURCES.tsv and ORIGIN.md in $shared_data/$c" \
        "($list lists files of it; SONIVALE_SHARED_DATA names the folder holding it)" >&2
      exit 1
    fi
    ln -sfn "$(cd "$shared_data/$c" && pwd)" "$cache/x/$c"
  fi
done
# speech-synth: calm speech synthesised here (espeak-ng, flite) from sentences of
# tools/train/speech.py; about 10 minutes the first time
if lists speech-synth; then
  "$python" tools/train/speech.py "$cache/x/speech-synth"
fi
for p in $packages; do
  case "$reserved" in *" $p "*) echo "fetch: $p is reserved for evaluation; refusing" >&2; exit 1 ;; esac
  if ! ls "$cache/debs/${p}"_*.deb >/dev/null 2>&1; then
    echo "fetch: downloading $p"
    (cd "$cache/debs" && apt-get download "$p" >/dev/null)
  fi
  if [ ! -d "$cache/x/$p" ]; then
    dpkg -x "$(ls "$cache/debs/${p}"_*.deb | tail -1)" "$cache/x/$p"
  fi
done

if [ $update = 1 ]; then
  "$python" tools/train/manifest.py "$cache" data/sources.csv data/manifest.csv
fi

# Check that the package versions are the ones the manifest names, then convert.
tail -n +2 data/manifest.csv | cut -d, -f2,3 | sort -u | while IFS=, read -r package version; do
  if [ "$package" = mod-sounds ] || case " $collections " in *" $package "*) true ;; *) false ;; esac; then
    have=git-$(grep -o 'commit `\?[0-9a-f]\{12\}' "$cache/x/$package/ORIGIN.md" | head -1 | tr -d '`' | cut -c8-)
  elif [ "$package" = speech-synth ]; then
    have=$(dpkg-query -W -f 'espeak-ng-${Version}' espeak-ng)+$(dpkg-query -W -f 'flite-${Version}' flite)
  else
    have=$(dpkg-deb -f "$(ls "$cache/debs/${package}"_*.deb | tail -1)" Version)
  fi
  if [ "$have" != "$version" ]; then
    echo "fetch: warning: $package is $have here, the manifest lists $version" >&2
  fi
done
"$python" tools/train/convert.py --manifest data/manifest.csv "$cache"
echo "fetch: recordings in $cache/wav ($(find "$cache/wav" -name '*.wav' | wc -l) files)"
