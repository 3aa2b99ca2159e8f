#!/usr/bin/env bash
# Fails when the build or the tests used a file that no package of scripts/packages.txt
# brings in: such a file came from a hand install here and is missing on a fresh machine.
#   check-packages.sh BUILD_DIR [USAGE_DIR]
# Looks at the libraries the built programs link, and, in USAGE_DIR (written by
# with-services.sh --record-usage), the GStreamer plugins loaded and the programs run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1 usage=${2:-}

mapfile -t listed < <(grep -vE '^\s*(#|$)' "$here/packages.txt")
command -v npm >/dev/null 2>&1 || listed+=(nodejs npm)
# Everything the list installs, with its dependencies, and what every Debian system has.
closure=$({
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${listed[@]}" 2>/dev/null | grep -v '^ ' | tr -d '<>'
  dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" {print $1}'
} | sort -u)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
{
  find "$build" -type f -perm -u+x \( -name '*.so*' -o ! -name '*.*' \) | while read -r binary; do
    [ "$(head -c4 "$binary" | od -An -c | tr -d ' ')" = '177ELF' ] && echo "$binary"
  done | xargs -r ldd 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3}'
  if [ -n "$usage" ]; then
    cat "$usage"/gst-*.log 2>/dev/null | sed -n 's/.*plugin "\([^"]*\)" loaded.*/\1/p'
    cat "$usage"/exec-*.log 2>/dev/null | sed -n 's/^[0-9]* *execve("\([^"]*\)".*= 0$/\1/p'
  fi
} | sort -u >"$work/used"

# Merged /usr: dpkg may know a file under its own name, its real name, or either without /usr.
while read -r file; do
  # A program run from a folder that is gone since (a test's unpacked package) keeps its name.
  real=$(readlink -f "$file" || echo "$file")
  printf '%s\t%s\n' "$file" "$file" "$file" "$real" "$file" "${real#/usr}" "$file" "/usr${real#/usr}"
done <"$work/used" | sort -u >"$work/names"
{ cut -f2 "$work/names" | sort -u | xargs -r dpkg -S 2>/dev/null || true; } | grep -v '^diversion by' |
  sed -n 's/^\(.*\): \(\/.*\)$/\2\t\1/p' | sort -u >"$work/owners"
# file -> the first package that owns one of its names; files of no package (our own) are left out.
join -t $'\t' -1 2 -2 1 <(sort -t $'\t' -k2,2 "$work/names") <(sort -t $'\t' -k1,1 "$work/owners") |
  awk -F'\t' '{split($3, p, ", "); sub(/:.*/, "", p[1]); print p[1], $2}' | sort -u -k2,2 >"$work/packages"

missing=0
while read -r package file; do
  if ! grep -qxF "$package" <<<"$closure"; then
    echo "check-packages: $file comes from $package, which scripts/packages.txt does not bring in" >&2
    missing=1
  fi
done < <(sort -u -k1,1 "$work/packages")
if ((missing)); then
  echo "check-packages: add the packages above to scripts/packages.txt" >&2
  exit 1
fi
echo "check-packages: every package used is in scripts/packages.txt ($(wc -l <"$work/used") files checked)"
