#!/usr/bin/env bash
# Builds tarvik's Debian packages with the distribution's own tooling
# (dpkg-buildpackage, debhelper with CMake) from a clean copy of the tree, then checks
# what each package holds.
#
#   packaging/build-debs.sh [--out DIR] [--light] [--install] [--keep-installed] [--jobs N]
#
#   --out DIR         where the .deb files go (default: build-debs/ in the tree)
#   --light           a quicker build for CI: no optimisation, no stripping and no
#                     debug symbol packages; the packages hold the same files
#   --install         afterwards install the packages on this machine with dpkg, run
#                     the installed programs, read the installed page, then purge them
#   --keep-installed  with --install, leave the packages installed
#
# The tools come from `scripts/install-deps package`.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-debs
light=0 install=0 keep=0 jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift ;;
    --light) light=1 ;;
    --install) install=1 ;;
    --keep-installed) keep=1 ;;
    --jobs) jobs=$2; shift ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-debs: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift
done

for tool in dpkg-buildpackage dh dh_python3 fakeroot; do
  if ! command -v "$tool" >/dev/null; then
    echo "build-debs: $tool is missing; run: bash scripts/install-deps package" >&2
    exit 1
  fi
done

version=$(sed -n 's/^#define TARVIK_VERSION_STRING "\(.*\)"$/\1/p' "$root/include/tarvik.h")
major=${version%%.*}
changelog_version=$(sed -n '1s/^tarvik (\([^)]*\)).*/\1/p' "$root/debian/changelog")
if [ "$changelog_version" != "$version" ]; then
  echo "build-debs: debian/changelog says $changelog_version, include/tarvik.h says $version" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
packages=("libtarvik$major" libtarvik-dev tarvik tarvik-server python3-tarvik)

# A clean copy: the files that git knows of or would add, without build trees or other
# ignored files, so that nothing built before leaks into the packages.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
copy=$scratch/tarvik-$version
mkdir -p "$copy"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do
       if [ -e "$f" ] || [ -L "$f" ]; then printf '%s\0' "$f"; fi
     done | tar --null -T - -cf -) | tar -xf - -C "$copy"
else
  (cd "$root" && tar --exclude='./build*' --exclude=.git -cf - .) | tar -xf - -C "$copy"
fi

options="nocheck parallel=$jobs"
[ "$light" -eq 1 ] && options="$options noopt nostrip noautodbgsym"
echo "== dpkg-buildpackage -us -uc -b (DEB_BUILD_OPTIONS=\"$options\") in $copy"
mkdir -p "$out"
log=$out/dpkg-buildpackage.log
start=$(date +%s)
if ! (cd "$copy" && DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-debs: dpkg-buildpackage failed, the whole log is in $log" >&2
  exit 1
fi
echo "built in $(($(date +%s) - start)) s"
rm -f "$out"/*.deb "$out"/*.ddeb
mv "$scratch"/*.deb "$scratch"/*.buildinfo "$scratch"/*.changes "$out"/
find "$scratch" -maxdepth 1 -name '*.ddeb' -exec mv {} "$out"/ \;

# What each package must hold, as patterns for the paths that `dpkg-deb -c` lists.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect() {
  local package=$1 deb
  shift
  deb=$(find "$out" -maxdepth 1 -name "${package}_${version}_*.deb" | head -n 1)
  if [ -z "$deb" ]; then
    fail "no package $package"
    return
  fi
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package has version $(dpkg-deb -f "$deb" Version)"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$scratch/$package.list"
  local path
  for path in "$@"; do
    if grep -qx -- "$path" "$scratch/$package.list"; then
      echo "ok   $package: $path"
    else
      fail "$package lacks $path"
    fi
  done
}
lib=/usr/lib/$multiarch
expect "libtarvik$major" "$lib/libtarvik.so.$version" "$lib/libtarvik.so.$major"
expect libtarvik-dev /usr/include/tarvik.h "$lib/libtarvik.so" "$lib/pkgconfig/tarvik.pc" \
  "$lib/cmake/tarvik/tarvikConfig.cmake" "$lib/cmake/tarvik/tarvikTargets.cmake" \
  /usr/share/man/man3/tarvik.3.gz /usr/share/man/man3/tarvik_run_all.3.gz
expect tarvik /usr/bin/tarvik /usr/share/man/man1/tarvik.1.gz \
  /usr/lib/systemd/user/tarvik-record.service /usr/lib/systemd/user/tarvik-record.timer
expect tarvik-server /usr/sbin/tarvik-server /usr/share/man/man8/tarvik-server.8.gz \
  '/\(usr/\)\{0,1\}lib/systemd/system/tarvik-server.service' \
  '/\(usr/\)\{0,1\}lib/systemd/system/tarvik-server@.service' /etc/tarvik-server/
expect python3-tarvik /usr/lib/python3/dist-packages/tarvik/__init__.py
client_depends=$(dpkg-deb -f "$out/tarvik_${version}_$arch.deb" Depends 2>/dev/null || true)
case "$client_depends" in
  *"libtarvik$major (>= $version)"*) echo "ok   tarvik depends on libtarvik$major (>= $version)" ;;
  *) fail "tarvik's dependencies lack libtarvik$major (>= $version): $client_depends" ;;
esac

# Runs the installed server as the user that its unit names, on a free loopback port,
# and the installed client against it; the server is stopped by its process id.
serve_installed_server() {
  local log=$scratch/server.log port='' server_pid i
  # setpriv runs the server in its own process (runuser would stay between as a parent).
  setpriv --reuid=tarvik --regid=tarvik --init-groups \
    /usr/sbin/tarvik-server --listen 127.0.0.1 --port 0 --quiet 2>"$log" &
  server_pid=$!
  for i in $(seq 50); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail "the installed server did not start: $(cat "$log")"
  else
    timeout 30 tarvik "127.0.0.1:$port" -d 500ms || fail "tarvik against the installed server failed"
  fi
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" || fail "the installed server did not stop cleanly: $(cat "$log")"
}

if [ "$install" -eq 1 ]; then
  echo "== dpkg -i"
  debs=()
  for package in "${packages[@]}"; do debs+=("$out/${package}_${version}_"*.deb); done
  dpkg -i "${debs[@]}"
  for package in "${packages[@]}"; do
    echo "== dpkg -L $package"
    dpkg -L "$package"
  done
  echo "== the installed programs"
  tarvik --version
  tarvik-server --version
  id tarvik || fail "no system user tarvik"
  echo "== tarvik --local -d 1s"
  tarvik --local -d 1s || fail "tarvik --local failed"
  echo "== the installed server as the system user, on loopback"
  serve_installed_server
  for unit in $(dpkg -L tarvik-server | grep '/systemd/system/tarvik-server@\{0,1\}.service$' || true); do
    if command -v systemd-analyze >/dev/null; then
      echo "== systemd-analyze verify $unit"
      systemd-analyze verify "$unit" || fail "systemd-analyze finds fault with $unit"
    fi
  done
  if command -v systemd-analyze >/dev/null; then
    for unit in /usr/lib/systemd/user/tarvik-record.service /usr/lib/systemd/user/tarvik-record.timer; do
      echo "== systemd-analyze verify $unit"
      systemd-analyze verify "$unit" || fail "systemd-analyze finds fault with $unit"
    done
  fi
  echo "== outside programs against the installed development package"
  consumer=$root/packaging/tests/consumer
  if cmake -S "$consumer" -B "$scratch/consumer" -DTARVIK_WANTED_VERSION="$version" >"$scratch/consumer.log" 2>&1 &&
     cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1; then
    "$scratch/consumer/consumer" || fail "the find_package consumer failed"
  else
    fail "the find_package consumer did not build: $(cat "$scratch/consumer.log")"
  fi
  # shellcheck disable=SC2046 # pkg-config's output is a list of flags
  if cc "$consumer/consumer.c" $(pkg-config --cflags --libs tarvik) -o "$scratch/pkg-config-consumer"; then
    "$scratch/pkg-config-consumer" || fail "the pkg-config consumer failed"
  else
    fail "the pkg-config consumer did not build"
  fi
  echo "== man tarvik"
  page=$(MANWIDTH=80 man tarvik 2>&1 || true)
  head -n 12 <<<"$page"
  grep -q '^NAME' <<<"$page" || fail "man tarvik shows no page"
  echo "== the Python package, with the system's Python"
  /usr/bin/python3 -c 'import tarvik; print(tarvik.__version__, tarvik.load(), tarvik.result())' ||
    fail "the installed Python package does not load"
  if [ "$keep" -eq 0 ]; then
    echo "== dpkg --purge"
    dpkg --purge "${packages[@]}"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "packages in $out:"
ls -1 "$out"/*.deb
