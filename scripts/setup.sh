#!/usr/bin/env bash
# Installs the Debian packages a purpose needs; quick when everything is already
# there: apt-get runs only for what is missing.
#
#   scripts/setup.sh [PURPOSE...]
#     demo    building the programs, zutool, make_clip and the soundpacks (scripts/demo.sh)
#     train   the above and the training tool chain (scripts/train.sh)
#     test    everything: every preset's build and every test (scripts/test.sh, .ci/run)
#   Without a purpose: test.
set -euo pipefail

# One array per need, so that a purpose takes the groups it needs.
# The build of the programs and tools (the top-level configure asks for all of these).
build_packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcjson-dev libwebsockets-dev
  libmosquitto-dev
  libsndfile1-dev libsamplerate0-dev libcairo2-dev libfontconfig-dev
  libssl-dev libsecp256k1-dev zlib1g-dev
  python3
)
# Training and evaluating the models (tools/train, scripts/fetch_training_data.sh).
train_packages=(
  python3-numpy python3-scipy python3-sklearn python3-matplotlib sox wavpack espeak-ng flite
)
# The test presets and checks beyond the default build: fuzz (clang), armel (cross
# compilers, qemu), the browser tests (chromium, node), the Debian package checks, the
# MQTT tests (a real broker; the armel tests subscribe with its command-line client).
test_packages=(
  git
  clang libclang-rt-14-dev
  chromium nodejs
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user
  dpkg-dev lintian systemd
  mosquitto mosquitto-clients
)

purposes=("$@")
((${#purposes[@]})) || purposes=(test)
packages=("${build_packages[@]}")
want_test=0
for purpose in "${purposes[@]}"; do
  case $purpose in
    demo) ;;
    train) packages+=("${train_packages[@]}") ;;
    test)
      packages+=("${train_packages[@]}" "${test_packages[@]}")
      want_test=1
      ;;
    *)
      echo "setup: unknown purpose '$purpose' (demo, train or test)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Debian's npm conflicts with a nodejs that carries its own npm (NodeSource builds).
if ((want_test)) && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# What follows serves the tests only.
((want_test)) || exit 0

# The armel cross build links Debian's own armel libraries, unpacked into a root of
# its own (not installed): dpkg multiarch would tie libc6:armel to the host's libc6
# version, which drifts apart as soon as the host receives an update that armel does
# not, and would put armel -dev packages beside the host's, not all of which can be
# installed together. A private apt state (the machine's own Debian sources, taken
# for armel) resolves the packages' dependencies as for an empty armel system and
# downloads them; each is unpacked with dpkg-deb -x. The root serves three users:
#   the compiler and linker (cmake/armel-toolchain.cmake): headers and libraries of
#     the packages; the C and C++ runtime's development files are the cross
#     toolchain's own, so those packages are left out;
#   qemu-arm -L: the dynamic loader, libc and every library a program loads;
#   dpkg-shlibdeps (the armel Debian package): var/lib/dpkg holds a package index of
#     the root (status, file lists with the root's paths, shlibs and symbols files),
#     from which it finds the armel package of each library a program links.
# The set of packages is recorded in the root: a changed list unpacks it afresh.
armel_root=/usr/local/lib/sonivale-armel
armel_packages=(
  libc6 libgcc-s1 libstdc++6
  libcjson-dev libwebsockets-dev libmosquitto-dev
  libsndfile1-dev libsamplerate0-dev libssl-dev libsecp256k1-dev zlib1g-dev
  libcairo2-dev libfontconfig-dev
)
# Development files the cross toolchain (gcc-arm-linux-gnueabi) brings itself.
armel_toolchain_own=(libc6-dev libc-dev-bin libgcc-12-dev libstdc++-12-dev linux-libc-dev
                     libcrypt-dev libnsl-dev libtirpc-dev rpcsvc-proto)
armel_stamp="layout 2; ${armel_packages[*]}; without ${armel_toolchain_own[*]}"
if [ "$(cat "$armel_root/.sonivale-packages" 2>/dev/null)" != "$armel_stamp" ]; then
  echo "setup: unpacking Debian's armel libraries into $armel_root"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/parts" "$work/state/lists/partial" "$work/cache/archives/partial"
  : >"$work/state/status"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$work/parts/$(basename "$f")"
  done
  apt_armel=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts"
             -o Dir::State="$work/state" -o Dir::State::status="$work/state/status"
             -o Dir::Cache="$work/cache" -o Dir::Etc::Preferences=/dev/null
             -o Dir::Etc::PreferencesParts=/dev/null
             -o APT::Architecture=armel -o APT::Architectures=armel
             -o APT::Sandbox::User=root)
  apt-get "${apt_armel[@]}" -qq update
  apt-get "${apt_armel[@]}" -qq -y --no-install-recommends install --download-only "${armel_packages[@]}"
  new_root=$armel_root.new
  rm -rf "$new_root"
  mkdir -p "$new_root/var/lib/dpkg/info"
  echo 1 >"$new_root/var/lib/dpkg/info/format"
  : >"$new_root/var/lib/dpkg/status"
  for deb in "$work"/cache/archives/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    if [[ " ${armel_toolchain_own[*]} " == *" $name "* ]]; then continue; fi
    dpkg-deb -x "$deb" "$new_root"
    # The index names a package that several architectures may install as name:armel.
    info=$name
    if [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ]; then info=$name:armel; fi
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^\.\?$/d' |
      sed "s|^|$armel_root|" >"$new_root/var/lib/dpkg/info/$info.list"
    dpkg-deb -e "$deb" "$work/control"
    for f in shlibs symbols; do
      if [ -f "$work/control/$f" ]; then cp "$work/control/$f" "$new_root/var/lib/dpkg/info/$info.$f"; fi
    done
    rm -rf "$work/control"
    { dpkg-deb -f "$deb" | sed '1a Status: install ok installed'; echo; } >>"$new_root/var/lib/dpkg/status"
  done
  # Absolute links (/usr/lib/.../libz.so -> /lib/...) point into the root instead.
  find "$new_root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
    ln -sfn "$(realpath -sm --relative-to="$(dirname "$link")" "$new_root$(readlink "$link")")" "$link"
  done
  echo "$armel_stamp" >"$new_root/.sonivale-packages"
  rm -rf "$armel_root"
  mv "$new_root" "$armel_root"
  rm -rf "$work"
  trap - EXIT
fi

# Browser tests drive Debian's chromium through playwright-core (never a downloaded browser).
here=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$here/web/tests/package.json" ] && [ ! -d "$here/web/tests/node_modules/playwright-core" ]; then
  (cd "$here/web/tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
