#!/usr/bin/env bash
# Installs a tarvik build tree into a fresh staging prefix, checks that every file landed
# where the GNU install directories say, then builds and runs two programs from outside
# the project against that prefix: one finds the library with find_package(tarvik), the
# other with pkg-config.
#
#   install-and-consume.sh --build DIR --work DIR --version X.Y.Z
#       --libdir D --includedir D --bindir D --sbindir D --mandir D --pythondir D
#       [--with client] [--with server] [--with python] [--c-flags FLAGS]
#       [--generator NAME] [--c-compiler CC]
#
# Directories after --libdir and the like are relative to the prefix, as GNUInstallDirs
# gives them. --with names a part that the build made and that must therefore be there.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build='' work='' version='' c_flags='' generator='' cc=${CC:-cc}
libdir='' includedir='' bindir='' sbindir='' mandir='' pythondir=''
with=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2 ;;
    --work) work=$2 ;;
    --version) version=$2 ;;
    --libdir) libdir=$2 ;;
    --includedir) includedir=$2 ;;
    --bindir) bindir=$2 ;;
    --sbindir) sbindir=$2 ;;
    --mandir) mandir=$2 ;;
    --pythondir) pythondir=$2 ;;
    --with) with+=("$2") ;;
    --c-flags) c_flags=$2 ;;
    --generator) generator=$2 ;;
    --c-compiler) cc=$2 ;;
    *) echo "install-and-consume: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
for name in build work version libdir includedir bindir sbindir mandir pythondir; do
  if [ -z "${!name}" ]; then
    echo "install-and-consume: --$name is required" >&2
    exit 2
  fi
  case "$name:${!name}" in
    build:* | work:* | version:*) ;;
    *:/*) echo "install-and-consume: --$name must be relative to the prefix, got '${!name}'" >&2; exit 2 ;;
  esac
done
has() {
  local part
  for part in "${with[@]}"; do [ "$part" = "$1" ] && return 0; done
  return 1
}

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
build=$(cd "$build" && pwd)
stage=$work/stage
echo "== cmake --install into $stage"
if ! cmake --install "$build" --prefix "$stage" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
fi

echo "== layout"
major=${version%%.*}
expect_file() {
  if [ -f "$stage/$1" ] && [ ! -L "$stage/$1" ]; then echo "ok   $1"; else fail "missing file $1"; fi
}
expect_link() {
  local target
  target=$(readlink "$stage/$1" 2>/dev/null || true)
  if [ "$target" = "$2" ]; then echo "ok   $1 -> $2"; else fail "$1 should link to $2, links to '${target}'"; fi
}
expect_file "$libdir/libtarvik.so.$version"
expect_link "$libdir/libtarvik.so.$major" "libtarvik.so.$version"
expect_link "$libdir/libtarvik.so" "libtarvik.so.$major"
expect_file "$includedir/tarvik.h"
expect_file "$libdir/cmake/tarvik/tarvikConfig.cmake"
expect_file "$libdir/cmake/tarvik/tarvikConfigVersion.cmake"
expect_file "$libdir/cmake/tarvik/tarvikTargets.cmake"
expect_file "$libdir/pkgconfig/tarvik.pc"
expect_file "$mandir/man3/tarvik.3"
expect_file "$mandir/man3/tarvik_run_all.3"
if has client; then
  expect_file "$bindir/tarvik"
  expect_file "$mandir/man1/tarvik.1"
fi
if has server; then
  expect_file "$sbindir/tarvik-server"
  expect_file "$mandir/man8/tarvik-server.8"
fi
if has python; then
  expect_file "$pythondir/tarvik/__init__.py"
fi
soname=$(readelf -d "$stage/$libdir/libtarvik.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$soname" = "libtarvik.so.$major" ]; then echo "ok   SONAME $soname"; else fail "SONAME is '$soname'"; fi
# Nothing installed may point back into the build tree or the sources: text files are
# searched for such paths (the staging prefix itself excepted, since tarvik.pc names it),
# programs and the library for a run path.
source_abs=$(cd "$here/../.." && pwd)
leaks=$(grep -rIoh -e "$build[^[:space:]\"';]*" -e "$source_abs/[^[:space:]\"';]*" "$stage" |
          grep -v "^$stage" | sort -u || true)
[ -z "$leaks" ] || fail "installed files name the build or source tree: $leaks"
for elf in "$libdir/libtarvik.so.$version" "$bindir/tarvik" "$sbindir/tarvik-server"; do
  [ -f "$stage/$elf" ] || continue
  run_path=$(readelf -d "$stage/$elf" | grep 'R\(UN\)\?PATH' || true)
  [ -z "$run_path" ] || fail "$elf keeps a run path: $run_path"
done

# The installed programs run against the installed library.
for program in "$bindir/tarvik" "$sbindir/tarvik-server"; do
  [ -f "$stage/$program" ] || continue
  shown=$(LD_LIBRARY_PATH="$stage/$libdir" "$stage/$program" --version 2>&1 || true)
  if [ "$shown" = "$(basename "$program") $version" ]; then
    echo "ok   $program --version: $shown"
  else
    fail "$program --version printed '$shown'"
  fi
done

expected="version $version $version
result {}
empty host -1.0 \"Invalid host\""
check_output() {
  local what=$1 program=$2 output
  if ! output=$(LD_LIBRARY_PATH="$stage/$libdir" "$program"); then
    fail "$what: consumer exited with an error"
    return
  fi
  if [ "$output" != "$expected" ]; then
    fail "$what: consumer printed:"$'\n'"$output"$'\n'"expected:"$'\n'"$expected"
    return
  fi
  # The library that ran must be the staged one, not one installed on the machine.
  local loaded
  loaded=$(LD_LIBRARY_PATH="$stage/$libdir" ldd "$program")
  if ! grep -q "libtarvik.so.$major => $stage/$libdir/" <<<"$loaded"; then
    fail "$what: consumer does not load libtarvik from the staging prefix"
    return
  fi
  echo "ok   $what consumer ran"
}
strict_flags="-std=c99 -Wall -Wextra -Wpedantic -Wstrict-prototypes -Werror"

echo "== find_package consumer"
fp_build=$work/find-package
generator_args=()
[ -n "$generator" ] && generator_args=(-G "$generator")
if cmake -S "$here/consumer" -B "$fp_build" "${generator_args[@]}" \
     -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$strict_flags $c_flags" \
     -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTARVIK_WANTED_VERSION="$version" \
     >"$work/find-package.log" 2>&1 &&
   cmake --build "$fp_build" >>"$work/find-package.log" 2>&1; then
  if grep -q "tarvik $version from $stage/$libdir/cmake/tarvik" "$work/find-package.log"; then
    echo "ok   find_package(tarvik $version) found the staged package"
  else
    fail "find_package did not take the staged package (see $work/find-package.log)"
  fi
  if grep -q -- "-I$stage/$includedir\|-isystem $stage/$includedir" "$fp_build/compile_commands.json"; then
    echo "ok   tarvik::tarvik carries the staged include directory"
  else
    fail "the consumer was not compiled with the staged include directory"
  fi
  check_output find_package "$fp_build/consumer"
else
  cat "$work/find-package.log" >&2
  fail "the find_package consumer did not build"
fi

echo "== pkg-config consumer"
export PKG_CONFIG_PATH="$stage/$libdir/pkgconfig"
pc_version=$(pkg-config --modversion tarvik)
[ "$pc_version" = "$version" ] || fail "pkg-config reports version '$pc_version'"
pc_flags=$(pkg-config --cflags --libs tarvik)
echo "pkg-config --cflags --libs tarvik: $pc_flags"
for flag in "-I$stage/$includedir" "-L$stage/$libdir" "-ltarvik"; do
  case " $pc_flags " in
    *" $flag "*) echo "ok   pkg-config gives $flag" ;;
    *) fail "pkg-config flags lack $flag" ;;
  esac
done
# shellcheck disable=SC2086 # the flags are lists of words on purpose
if "$cc" $strict_flags $c_flags "$here/consumer/consumer.c" $pc_flags -o "$work/pkg-config-consumer" \
     2>"$work/pkg-config.log"; then
  check_output pkg-config "$work/pkg-config-consumer"
else
  cat "$work/pkg-config.log" >&2
  fail "the pkg-config consumer did not build"
fi

if has python; then
  echo "== Python consumer"
  if [ -n "$c_flags" ]; then
    # A sanitizer's runtime has to come first in the process, which a Python
    # interpreter that was not built with it cannot give.
    echo "skip the Python consumer: the library is built with $c_flags"
  else
    py_expected="1.0.0 {} $stage/$libdir/libtarvik.so.$version
DNS resolution failed resolve"
    py_expected=${py_expected/1.0.0/$version}
    if py_output=$(cd "$work" && PYTHONPATH="$stage/$pythondir" LD_LIBRARY_PATH="$stage/$libdir" \
                     python3 "$here/consumer/consumer.py" 2>&1); then
      if [ "$py_output" = "$py_expected" ]; then
        echo "ok   Python consumer ran"
      else
        fail "Python consumer printed:"$'\n'"$py_output"$'\n'"expected:"$'\n'"$py_expected"
      fi
    else
      fail "Python consumer failed:"$'\n'"$py_output"
    fi
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all install checks passed"
