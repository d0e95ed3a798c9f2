#!/usr/bin/env bash
# Checks the manual pages: each renders through man(1) without a warning, tarvik(3)
# names exactly the functions of the public header, and each program's page lists
# exactly the options that the program's --help shows. A program's options are the
# tags of its OPTIONS section and of any subsection titled "Options for ..."; a
# subsection titled "Options of PROGRAM SUBCOMMAND" holds the options that
# `PROGRAM SUBCOMMAND --help` shows.
#
#   check-man-pages.sh --man-dir DIR --header FILE [--program PAGE=PROGRAM]...
set -euo pipefail

man_dir='' header=''
programs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --man-dir) man_dir=$2 ;;
    --header) header=$2 ;;
    --program) programs+=("$2") ;;
    *) echo "check-man-pages: unknown argument '$1'" >&2; exit 2 ;;
  esac
  shift 2
done
if [ -z "$man_dir" ] || [ -z "$header" ]; then
  echo "check-man-pages: --man-dir and --header are required" >&2
  exit 2
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The page as a reader sees it: rendered by man, with groff's warnings turned on.
for page in tarvik.1 tarvik-server.8 tarvik.3; do
  if ! MANWIDTH=80 man --warnings -E UTF-8 -l "$man_dir/$page" >"$work/$page.txt" 2>"$work/$page.err"; then
    fail "man could not render $page: $(cat "$work/$page.err")"
  elif [ -s "$work/$page.err" ]; then
    fail "$page renders with warnings: $(cat "$work/$page.err")"
  elif ! grep -q '^NAME' "$work/$page.txt" || ! grep -q '^SYNOPSIS' "$work/$page.txt"; then
    fail "$page lacks a NAME or a SYNOPSIS section"
  else
    echo "ok   $page renders ($(wc -l <"$work/$page.txt") lines)"
  fi
done

# Compares two sorted lists of words and names what only one of them has.
same_words() {
  local what=$1 left_name=$2 left=$3 right_name=$4 right=$5 only
  only=$(comm -23 "$left" "$right" | tr '\n' ' ')
  [ -z "$only" ] || fail "$what: in $left_name but not in $right_name: $only"
  only=$(comm -13 "$left" "$right" | tr '\n' ' ')
  [ -z "$only" ] || fail "$what: in $right_name but not in $left_name: $only"
  if [ -z "$(comm -3 "$left" "$right")" ]; then
    echo "ok   $what: $(wc -l <"$left") names agree"
  fi
}

# The roff source with its escapes for the minus sign and the fonts taken out.
plain_roff() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f(CW//g' "$1"; }

# tarvik(3) against the header: the declarations in SYNOPSIS and the names under NAME.
grep -o 'TARVIK_API[^(]*(' "$header" | grep -o 'tarvik_[a-z_]*' | sort -u >"$work/header.txt"
plain_roff "$man_dir/tarvik.3" | sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' |
  grep -o 'tarvik_[a-z_]*(' | tr -d '(' | sort -u >"$work/synopsis.txt"
plain_roff "$man_dir/tarvik.3" | sed -n '/^\.SH NAME/,/^\.SH /p' |
  grep -o 'tarvik_[a-z_]*' | sort -u >"$work/name.txt"
same_words "functions" "tarvik.h" "$work/header.txt" "the SYNOPSIS of tarvik.3" "$work/synopsis.txt"
same_words "functions" "tarvik.h" "$work/header.txt" "the NAME of tarvik.3" "$work/name.txt"
# The catalogue of failures: every TARVIK_ERR_ macro of the header under ERRORS.
grep -o '^#define TARVIK_ERR_[A-Z_]*' "$header" | sed 's/^#define //' | sort -u >"$work/catalogue.txt"
plain_roff "$man_dir/tarvik.3" | sed -n '/^\.SH ERRORS/,/^\.SH /p' |
  grep -o 'TARVIK_ERR_[A-Z_]*' | sort -u >"$work/errors.txt"
same_words "messages" "tarvik.h" "$work/catalogue.txt" "the ERRORS of tarvik.3" "$work/errors.txt"

# A program's page against its --help: the options are the words that start with one
# or two dashes at the start of a line or after a space or a comma.
option_words() { grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z0-9]*' | sed 's/^[ ,]*//' | sort -u; }
# The tags of the sections and subsections whose heading matches an extended regular
# expression; each ends at the next heading.
section_tags() {
  plain_roff "$1" | awk -v heading="$2" '
    /^\.S[HS] / { inside = ($0 ~ heading); tag = 0; next }
    inside && tag { print; tag = 0 }
    inside && /^\.TP/ { tag = 1 }'
}
for entry in "${programs[@]}"; do
  page=${entry%%=*}
  program=${entry#*=}
  if ! "$program" --help >"$work/help.txt" 2>&1; then
    fail "$(basename "$program") --help exited with an error"
    continue
  fi
  option_words <"$work/help.txt" >"$work/help-options.txt"
  section_tags "$man_dir/$page" '^[.](SH OPTIONS$|SS "?Options for )' | option_words >"$work/page-options.txt"
  same_words "options of $page" "--help" "$work/help-options.txt" "the OPTIONS of $page" \
    "$work/page-options.txt"
  name=$(basename "$program")
  plain_roff "$man_dir/$page" | sed -n "s/^\.SS \"\{0,1\}Options of $name \([a-z]*\)\"\{0,1\}\$/\1/p" |
    while read -r subcommand; do
      if ! "$program" "$subcommand" --help >"$work/sub-help.txt" 2>&1; then
        echo "FAIL: $name $subcommand --help exited with an error"
        continue
      fi
      option_words <"$work/sub-help.txt" >"$work/sub-help-options.txt"
      section_tags "$man_dir/$page" "^[.]SS \"?Options of $name $subcommand\"?\$" |
        option_words >"$work/sub-page-options.txt"
      same_words "options of $name $subcommand" "--help" "$work/sub-help-options.txt" \
        "its section of $page" "$work/sub-page-options.txt"
    done >"$work/sub.txt"
  cat "$work/sub.txt"
  failures=$((failures + $(grep -c '^FAIL' "$work/sub.txt" || true)))
done

if [ "$failures" -ne 0 ]; then
  echo "$failures man page check(s) failed"
  exit 1
fi
echo "all man page checks passed"
