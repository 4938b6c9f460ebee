#!/usr/bin/env bash
# Checks of the Debian package, one per CTest test:
#   check_package.sh build BUILD_DIR OUT_DIR VERSION   cpack -G DEB into OUT_DIR
#   check_package.sh lintian OUT_DIR                   lintian finds no error
#   check_package.sh contents OUT_DIR SPK_NAMES RESOURCE_PATH BUILT_SPK_DIR
#                                                      every file in place, unpacked
#   check_package.sh unit OUT_DIR                      systemd-analyze verify of an instance
#   check_package.sh first-start OUT_DIR MAKE_CLIP     the packaged helpers lay out a home
#                                                      and the packaged sonivaleDemo detects
#   check_package.sh same-files OUT_DIR OTHER_BUILD    the same files, modes and dependencies
#                                                      as the package OTHER_BUILD makes
# The package of a cross tree (armel) is checked with, in the environment:
#   SONIVALE_DEB_ARCH   its architecture (default: the build machine's)
#   SONIVALE_EMULATOR   the command that runs its programs (qemu-arm -L ROOT)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
programs=(sonivaleGunshot sonivaleGlassBreak sonivaleCarAlarm sonivaleAggression sonivaleDemo)

fail() { echo "FAIL: $*" >&2; exit 1; }

# The one package in OUT_DIR.
deb_of() {
  local debs=("$1"/sonivale_*.deb)
  [ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || fail "expected one sonivale_*.deb in $1, found: ${debs[*]}"
  echo "${debs[0]}"
}

# Unpacks the package into a fresh scratch root (removed on exit) and sets $root.
unpack() {
  root=$(mktemp -d /tmp/sonivale-pkg-root.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  dpkg-deb -x "$1" "$root"
}

cmd_build() {
  local build=$1 out=$2 version=$3
  rm -rf "$out"
  mkdir -p "$out"
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out"
  local arch
  arch=${SONIVALE_DEB_ARCH:-$(dpkg --print-architecture)}
  local deb
  deb=$(deb_of "$out")
  [ "$(basename "$deb")" = "sonivale_${version}_${arch}.deb" ] ||
    fail "package named $(basename "$deb"), expected sonivale_${version}_${arch}.deb"
  dpkg-deb --info "$deb"
}

cmd_lintian() {
  local deb
  deb=$(deb_of "$1")
  # Tags of every severity are shown; only errors fail the check.
  lintian --fail-on error --no-tag-display-limit "$deb"
}

cmd_contents() {
  local deb spk_names=$2 resource_path=$3 built_spks=$4
  deb=$(deb_of "$1")
  unpack "$deb"
  local missing=()
  expect_exec() { [ -f "$root$1" ] && [ -x "$root$1" ] || missing+=("$1 (executable)"); }
  expect_file() { [ -f "$root$1" ] && [ -s "$root$1" ] || missing+=("$1"); }
  for p in "${programs[@]}" zutool; do expect_exec "/usr/bin/$p"; done
  IFS=, read -r -a spks <<<"$spk_names"
  ((${#spks[@]} >= 4)) || fail "too few soundpacks named: $spk_names"
  for s in "${spks[@]}"; do expect_file "/usr/share/sonivale/soundpacks/$s"; done
  for f in "$source_dir"/web/html/*; do expect_file "$resource_path/$(basename "$f")"; done
  for h in sonivale-home sonivale-run amixer; do expect_exec "/usr/lib/sonivale/$h"; done
  expect_file /usr/share/sonivale/configparams.xml
  expect_file /usr/lib/systemd/system/sonivale@.service
  expect_file /etc/default/sonivale
  expect_file /usr/share/doc/sonivale/copyright
  expect_file /usr/share/doc/sonivale/changelog.gz
  ((${#missing[@]} == 0)) || fail "missing from the package: ${missing[*]}"

  # The copyright file is machine-readable and names every production soundpack's
  # licences (written from the manifest; its content is checked by test_copyright.py).
  local copyright=$root/usr/share/doc/sonivale/copyright
  head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file does not state Apache-2.0"
  for s in "${spks[@]}"; do
    case $s in *_test.spk) continue ;; esac
    grep -qx "Files: usr/share/sonivale/soundpacks/$s" "$copyright" ||
      fail "the copyright file has no paragraph for $s"
  done

  # Stripped programs: the package carries no debugging sections.
  for p in "${programs[@]}" zutool; do
    if readelf -S "$root/usr/bin/$p" | grep -q '\.debug_'; then fail "/usr/bin/$p is not stripped"; fi
  done
  # The installed soundpacks are the build's, byte for byte.
  for s in "${spks[@]}"; do
    cmp -s "$root/usr/share/sonivale/soundpacks/$s" "$built_spks/$s" ||
      fail "/usr/share/sonivale/soundpacks/$s differs from the build's"
  done

  # Control data: dependencies found by dpkg-shlibdeps, the configuration file kept
  # across upgrades, and no file outside the expected trees.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libc6 libcjson1 libwebsockets libsndfile1 libsamplerate0 libsecp256k1; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  local conffiles
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)
  [ "$conffiles" = /etc/default/sonivale ] || fail "conffiles: $conffiles"
  local control
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
  for script in postinst prerm postrm; do
    grep -qE "^-rwxr-xr-x .* \./$script\$" <<<"$control" || fail "no executable $script: $control"
  done
  local stray
  stray=$(cd "$root" && find . -type f | sed 's|^\.||' |
    grep -v -e '^/usr/bin/' -e '^/usr/share/sonivale/' -e '^/usr/lib/sonivale/' \
      -e '^/usr/lib/systemd/system/' -e '^/usr/share/doc/sonivale/' -e '^/etc/default/sonivale$' \
      -e "^$resource_path/" || true)
  [ -z "$stray" ] || fail "unexpected files in the package: $stray"
  echo "package contents complete"
}

cmd_unit() {
  local deb
  deb=$(deb_of "$1")
  unpack "$deb"
  # systemd-analyze verify checks the syntax of every setting and that each command
  # exists and is executable. With --root it would also want the scratch root to
  # hold systemd's own units, so the unit is verified in place on this system, with
  # the package's own commands taken from the scratch root. A template is verified
  # through one of its instances.
  local units=$root/units unit=$root/usr/lib/systemd/system/sonivale@.service
  mkdir "$units"
  sed "s|/usr/lib/sonivale/|$root/usr/lib/sonivale/|g" "$unit" >"$units/sonivale@.service"
  grep -q "ExecStart=$root/usr/lib/sonivale/sonivale-run " "$units/sonivale@.service" ||
    fail "the unit does not start /usr/lib/sonivale/sonivale-run"
  ln -s sonivale@.service "$units/sonivale@sonivaleDemo.service"
  local out status=0
  out=$(systemd-analyze verify --man=no "$units/sonivale@sonivaleDemo.service" 2>&1) || status=$?
  echo "$out"
  [ $status = 0 ] || fail "systemd-analyze verify exited with $status"
  # Unknown keys and values that do not parse are reported without failing.
  if grep -e "$units" -e 'sonivale@' <<<"$out" | grep -q .; then
    fail "systemd-analyze reported problems with the unit"
  fi
  # What the service promises, in the unit as shipped.
  for setting in 'Restart=on-failure' 'KillSignal=SIGTERM' \
    'Environment=TK_APP_HOME=/var/lib/sonivale/%i' 'StateDirectory=sonivale/%i' \
    'ExecStartPre=/usr/lib/sonivale/sonivale-home %i /var/lib/sonivale/%i'; do
    grep -qx -- "$setting" "$unit" || fail "the unit lacks $setting"
  done
  echo "unit accepted"
}

cmd_first_start() {
  local deb make_clip=$2
  deb=$(deb_of "$1")
  unpack "$deb"
  # The packaged helpers, pointed at the scratch root instead of /usr.
  export SONIVALE_SHARE=$root/usr/share/sonivale SONIVALE_LIB=$root/usr/lib/sonivale
  export SONIVALE_BIN=$root/usr/bin
  if [ -n "${SONIVALE_EMULATOR:-}" ]; then
    # The packaged programs run under the emulator, each started by a runner in its place.
    SONIVALE_BIN=$root/emulated
    mkdir "$SONIVALE_BIN"
    for p in "${programs[@]}"; do
      printf '#!/bin/sh\nexec %s %s "$@"\n' "$SONIVALE_EMULATOR" "$root/usr/bin/$p" >"$SONIVALE_BIN/$p"
      chmod +x "$SONIVALE_BIN/$p"
    done
  fi
  local home=$root/var/lib/sonivale/sonivaleDemo
  local lib=$SONIVALE_LIB

  # An unknown instance name is refused before anything is laid out.
  if "$lib/sonivale-home" sonivaleNothing "$root/var/lib/sonivale/sonivaleNothing" 2>/dev/null; then
    fail "sonivale-home accepted an unknown program"
  fi
  [ ! -e "$root/var/lib/sonivale/sonivaleNothing" ] || fail "a home was made for an unknown program"

  "$lib/sonivale-home" sonivaleDemo "$home"
  for spk in "$SONIVALE_SHARE"/soundpacks/*.spk; do
    [ "$(readlink "$home/$(basename "$spk")")" = "$spk" ] || fail "$home lacks a link to $spk"
  done
  cmp -s "$home/html/configparams.xml" "$SONIVALE_SHARE/configparams.xml" ||
    fail "configparams.xml not copied from the example"
  [ -x "$home/amixer" ] || fail "no amixer in the home"

  # A later start keeps what the operator changed and adds only what is missing.
  sed -i 's|<AppAudioLevel>-90<|<AppAudioLevel>-85<|' "$home/html/configparams.xml"
  cp "$home/html/configparams.xml" "$root/edited.xml"
  rm "$home/gunshot_test.spk"
  rm "$home/aggression_test.spk"
  printf 'own soundpack' >"$home/aggression_test.spk"
  "$lib/sonivale-home" sonivaleDemo "$home"
  cmp -s "$home/html/configparams.xml" "$root/edited.xml" ||
    fail "a later start replaced the edited configuration"
  [ -L "$home/gunshot_test.spk" ] || fail "a missing soundpack link was not laid out again"
  [ "$(cat "$home/aggression_test.spk")" = 'own soundpack' ] ||
    fail "a later start replaced a soundpack of the operator's"
  rm "$home/aggression_test.spk"
  "$lib/sonivale-home" sonivaleDemo "$home"
  cp "$SONIVALE_SHARE/configparams.xml" "$home/html/configparams.xml"

  # The packaged sonivaleDemo, started the way the unit starts it, reads the example
  # configuration and the linked soundpacks and raises one event per test signal:
  # from an audio file (TSDK_AUDIO), then from a capture command on standard input.
  local clip=$root/clip.wav
  "$make_clip" --mix "$clip" --seed 3 --seconds 16 --signals gunshot-test,plate-glass-test >/dev/null
  local expected='Demo_Gunshot Demo_Glassbreak'
  # run_demo NAME STATUS VAR=VALUE...: STATUS is the exit status due.
  run_demo() {
    local log=$root/$1.log
    local status=0
    env "${@:3}" TK_APP_HOME="$home" TSDK_LOG="$log" TSDK_EVENTS="$log.events" \
      "$lib/sonivale-run" sonivaleDemo >"$root/$1.out" 2>&1 || status=$?
    if [ $status != "$2" ]; then
      cat "$root/$1.out" "$log" >&2
      fail "sonivale-run ($1) exited with $status, not $2"
    fi
    local names
    names=$(sed -n 's/.*<eventName>\([^<]*\)<\/eventName>.*/\1/p' "$log.events" | tr '\n' ' ')
    [ "${names% }" = "$expected" ] || { cat "$log" >&2; fail "$1: events '$names', expected '$expected'"; }
    echo "$1: ${names% }"
  }
  run_demo file 0 TSDK_AUDIO="$clip" TSDK_REALTIME=0
  # The capture command's output is raw S16_LE: the WAV header (44 bytes) is skipped.
  # Its end is a lost microphone: status 75, for the unit to start the program again.
  run_demo capture 75 -u TSDK_AUDIO SONIVALE_CAPTURE="tail -c +45 $clip"
  grep -q 'mixer request not applied: amixer cset' "$root/file.out" ||
    fail "the stand-in amixer was not run from the home"
  echo "first start complete"
}

# What a package holds, one line each: every path with its mode, then every package
# it depends on (without versions, which dpkg-shlibdeps takes from each architecture's
# symbols).
package_summary() {
  dpkg-deb -c "$1" | awk '{print $1, $6}' | sort
  dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/ *(.*//; s/^ *//' | sort | sed 's/^/depends /'
}

cmd_same_files() {
  local deb other_build=$2
  deb=$(deb_of "$1")
  other=$(mktemp -d /tmp/sonivale-pkg-other.XXXXXX)
  trap 'rm -rf "$other"' EXIT
  cpack -G DEB --config "$other_build/CPackConfig.cmake" -B "$other" >/dev/null
  local theirs
  theirs=$(deb_of "$other")
  if ! diff <(package_summary "$theirs") <(package_summary "$deb"); then
    fail "$(basename "$deb") and $(basename "$theirs") differ (lines above: < theirs, > this one)"
  fi
  echo "$(basename "$deb"): the same $(dpkg-deb -c "$deb" | wc -l) entries and dependencies as $(basename "$theirs")"
}

cmd=${1:?usage: check_package.sh build|lintian|contents|unit|first-start|same-files ...}
shift
case $cmd in
  build) cmd_build "$@" ;;
  lintian) cmd_lintian "$@" ;;
  contents) cmd_contents "$@" ;;
  unit) cmd_unit "$@" ;;
  first-start) cmd_first_start "$@" ;;
  same-files) cmd_same_files "$@" ;;
  *) fail "unknown check $cmd" ;;
esac
