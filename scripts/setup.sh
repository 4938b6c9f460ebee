#!/usr/bin/env bash
# Installs every Debian package the build, the tools and the tests need.
# Quick when everything is already there: apt-get runs only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libwebsockets-dev
  libsndfile1-dev libsamplerate0-dev libcairo2-dev libfontconfig-dev
  libssl-dev libsecp256k1-dev zlib1g-dev
  python3 python3-numpy
  chromium nodejs
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user
  python3-scipy python3-sklearn python3-matplotlib sox wavpack espeak-ng flite
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's npm conflicts with a nodejs that carries its own npm (NodeSource builds).
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The armel cross build compiles cJSON from Debian's source package of the same version
# as the host's libcjson-dev (with Debian's patches). Debian's armel binaries are not
# used: multiarch would tie libc6:armel to the host's libc6 version, which drifts apart
# as soon as the host receives an update that armel does not.
cjson_src=/usr/local/src/sonivale-cjson
cjson_version=$(dpkg-query -W -f='${Version}' libcjson-dev)
if [ "$(cat "$cjson_src/debian-version" 2>/dev/null)" != "$cjson_version" ]; then
  echo "setup: fetching the cJSON $cjson_version source for the armel build"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A private apt state with the machine's own Debian sources as deb-src entries, so the
  # system's package lists and configuration stay untouched.
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -n 's/^deb \(.*\)/deb-src \1/p' "$f" >"$work/parts/$(basename "$f")"
  done
  apt_private=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts"
               -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
               -o APT::Sandbox::User=root)
  apt-get "${apt_private[@]}" -qq update || true
  (cd "$work/src" && apt-get "${apt_private[@]}" -qq source --download-only "cjson=$cjson_version")
  # apt has checked the files against the signed source index already.
  dpkg-source --no-check -x "$work"/src/cjson_*.dsc "$work/src/tree" >/dev/null
  "${sudo_cmd[@]}" mkdir -p "$cjson_src"
  "${sudo_cmd[@]}" cp "$work/src/tree/cJSON.c" "$work/src/tree/cJSON.h" "$work/src/tree/LICENSE" "$cjson_src/"
  echo "$cjson_version" | "${sudo_cmd[@]}" tee "$cjson_src/debian-version" >/dev/null
  rm -rf "$work"
  trap - EXIT
fi

# Browser tests drive Debian's chromium through playwright-core (never a downloaded browser).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/web/tests/package.json" ] && [ ! -d "$here/web/tests/node_modules/playwright-core" ]; then
  (cd "$here/web/tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
