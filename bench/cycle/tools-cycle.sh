#!/usr/bin/env bash
# One update cycle done with the standard tools, the same work lxupdater does, for
# scripts/bench-cycle.sh to time. Usage:
#   tools-cycle.sh <install root> <installed version> <work folder> <staging folder> <manifest url>
# The work folder holds expected.tsv (per manifest entry: file MD5, path below current, package
# URL, package size, package MD5, package path below staging; tab-separated) and live.list (the
# paths below current, NUL-separated). Prints "fetched <n>" last. Fails on any failed check.
set -euo pipefail

root="$1"
installed="$2"
work="$3"
staging="$4"
manifest_url="$5"
current="$root/current"

# The live folder is kept under the installed version's name, as lxupdater does.
cp -r "$current" "$root/$installed"

curl -sS --fail -o "$work/manifest.json" "$manifest_url"

# Planning: every live file hashed, the entries whose MD5 differs (or which are missing) fetched.
(cd "$current" && xargs -0 md5sum -- <"$work/live.list" 2>/dev/null || true) >"$work/live.md5"
awk -F'\t' '
  FILENAME == ARGV[1] { split($0, a, "  "); have[substr($0, 35)] = a[1]; next }
  have[$2] != $1 { print }
' "$work/live.md5" "$work/expected.tsv" >"$work/fetch.tsv"

# Downloads: one curl, one connection, every package into the staging folder.
mkdir -p "$staging"
awk -F'\t' -v s="$staging" '{ printf "url = \"%s\"\noutput = \"%s/%s\"\n", $3, s, $6 }' \
  "$work/fetch.tsv" >"$work/curl.cfg"
if [ -s "$work/curl.cfg" ]; then
  curl -sS --fail --create-dirs -K "$work/curl.cfg"
fi

# Package checks: size, then MD5.
(cd "$staging" && cut -f6 "$work/fetch.tsv" | tr '\n' '\0' | xargs -0 -r stat -c '%s %n') \
  >"$work/sizes.txt"
awk -F'\t' 'FILENAME == ARGV[1] { n = index($0, " "); size[substr($0, n + 1)] = substr($0, 1, n - 1); next }
  size[$6] != $4 { print "size differs: " $6 > "/dev/stderr"; bad = 1 }
  END { exit bad }' "$work/sizes.txt" "$work/fetch.tsv"
awk -F'\t' '{ print $5 "  " $6 }' "$work/fetch.tsv" >"$work/packages.md5"
(cd "$staging" && md5sum -c --quiet "$work/packages.md5")

# Unpacking: each package beside the file it replaces, under the file's name with ".temp".
while IFS=$'\t' read -r _ rel _ _ _ package; do
  target="$current/$rel"
  [ -d "${target%/*}" ] || mkdir -p "${target%/*}"
  unzip -p "$staging/$package" >"$target.temp"
done <"$work/fetch.tsv"
awk -F'\t' '{ print $1 "  " $2 ".temp" }' "$work/fetch.tsv" >"$work/temp.md5"
(cd "$current" && md5sum -c --quiet "$work/temp.md5")

# Replacement: each live file kept as ".bak", the ".temp" file moved into place, then checked.
while IFS=$'\t' read -r _ rel _ _ _ _; do
  mv -f -b -S .bak "$current/$rel.temp" "$current/$rel"
done <"$work/fetch.tsv"
awk -F'\t' '{ print $1 "  " $2 }' "$work/fetch.tsv" >"$work/placed.md5"
(cd "$current" && md5sum -c --quiet "$work/placed.md5")

rm -rf "$staging"
echo "fetched $(wc -l <"$work/fetch.tsv")"
