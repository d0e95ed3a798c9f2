#!/usr/bin/env bash
# Checks that every place that shows tarvik's version agrees with the one place that sets
# it, TARVIK_VERSION_STRING in include/tarvik.h: the header's other macros, the CMake
# project, the library's file name and SONAME, the Debian packages, the Python package
# and the programs' --version.
#
#   check-versions.sh --source DIR --cmake-version X.Y.Z --library FILE [--program FILE]...
set -euo pipefail

source_dir='' cmake_version='' library=''
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --source) source_dir=$2 ;;
    --cmake-version) cmake_version=$2 ;;
    --library) library=$2 ;;
    --program) programs+=("$2") ;;
    *) echo "check-versions: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$source_dir" ] || [ -z "$cmake_version" ] || [ -z "$library" ]; then
  echo "check-versions: --source, --cmake-version and --library are required" >&2
  exit 2
fi

failures=0
agree() {
  if [ "$2" = "$3" ]; then
    echo "ok   $1: $2"
  else
    echo "FAIL: $1 is '$2', expected '$3'"
    failures=$((failures + 1))
  fi
}

header=$source_dir/include/tarvik.h
macro() { sed -n "s/^#define $1 \"\{0,1\}\([^\"]*\)\"\{0,1\}\$/\1/p" "$header"; }
version=$(macro TARVIK_VERSION_STRING)
if [ -z "$version" ]; then
  echo "FAIL: no TARVIK_VERSION_STRING in $header"
  exit 1
fi
major=${version%%.*}
echo "the version is $version (TARVIK_VERSION_STRING)"

agree "TARVIK_VERSION_MAJOR.MINOR.PATCH" \
  "$(macro TARVIK_VERSION_MAJOR).$(macro TARVIK_VERSION_MINOR).$(macro TARVIK_VERSION_PATCH)" "$version"
agree "CMake's PROJECT_VERSION" "$cmake_version" "$version"

agree "the library's file name" "$(basename "$(readlink -f "$library")")" "libtarvik.so.$version"
agree "the library's SONAME" \
  "$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')" "libtarvik.so.$major"

# The Debian source is native, so its version is the project's version as it is; the
# runtime package carries the SONAME's major number in its name.
agree "the Debian version" \
  "$(sed -n '1s/^tarvik (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")" "$version"
agree "the Debian runtime package" \
  "$(sed -n 's/^Package: \(libtarvik[0-9]*\)$/\1/p' "$source_dir/debian/control")" "libtarvik$major"
agree "the SONAME in libtarvik$major.symbols" \
  "$(sed -n '1s/^\([^ ]*\) libtarvik[0-9]* .*/\1/p' "$source_dir/debian/libtarvik$major.symbols" 2>/dev/null)" \
  "libtarvik.so.$major"

python_init=$source_dir/python/tarvik/__init__.py
if [ -f "$python_init" ]; then
  agree "the Python package's __version__" \
    "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' "$python_init")" "$version"
  agree "the SONAME the Python package loads" \
    "$(sed -n 's/^LIBRARY_SONAME = "\(.*\)"$/\1/p' "$source_dir/python/tarvik/_library.py")" \
    "libtarvik.so.$major"
fi

for program in "${programs[@]}"; do
  name=$(basename "$program")
  if ! shown=$("$program" --version 2>&1); then
    echo "FAIL: $name --version exited with an error: $shown"
    failures=$((failures + 1))
    continue
  fi
  # The version is the last word of the first line, as in "tarvik 1.0.0".
  agree "$name --version" "$(printf '%s\n' "$shown" | head -n 1 | awk '{print $NF}')" "$version"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures version check(s) failed"
  exit 1
fi
echo "all versions agree"
