#!/usr/bin/env bash
# Checks of the Windows library recipe (scripts/install-windows-deps.sh) against the archive as it
# is today, in a scratch cache of its own:
#   - every edit applies to each version of its package that the archive offers;
#   - a run killed in the middle of an edit leaves nothing a later run takes for a finished
#     source, and the next run, with no clean-up by hand, ends with the edited source.
# Needs root and the source lines (install-windows-deps.sh sources enables them).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
pass() { echo "test-windows-deps: ok: $*" >&2; passed=$((passed + 1)); }
fail() { echo "test-windows-deps: FAILED: $*" >&2; failed=$((failed + 1)); }

export LXU_CACHE="$scratch/cache"

if "$here/install-windows-deps.sh" check-edits; then
  pass "every edit applies to every version the archive offers"
else
  fail "an edit does not apply (above)"
fi

# OpenSSL's 32-bit source is the edited one: killed while its edit runs.
rc=0
LXU_DEPS_ONLY=openssl LXU_DEPS_KILL_IN_EDIT=openssl "$here/install-windows-deps.sh" sources 2>/dev/null || rc=$?
if [ "$rc" -ne 137 ]; then
  fail "the run to be killed in the edit ended with $rc"
elif compgen -G "$LXU_CACHE/sources/openssl-i686-*" >/dev/null; then
  fail "a source killed while being edited took its finished name"
else
  pass "a run killed in an edit leaves no finished source"
fi
if LXU_DEPS_ONLY=openssl "$here/install-windows-deps.sh" sources 2>/dev/null; then
  src="$(compgen -G "$LXU_CACHE/sources/openssl-i686-*" | head -1)"
  plain="$(compgen -G "$LXU_CACHE/sources/openssl-[0-9a-f]*" | head -1)"
  leftovers="$(find "$LXU_CACHE/sources" -mindepth 1 -maxdepth 1 -name '.work-*' | wc -l)"
  # Debian's pic.patch calls DES_encrypt2 through the PLT; the edited source does not.
  if [ -n "$src" ] && [ -n "$plain" ] && [ "$leftovers" -eq 0 ] &&
    ! grep -q 'DES_encrypt2\\@PLT' "$src/crypto/des/asm/desboth.pl" &&
    grep -q 'DES_encrypt2\\@PLT' "$plain/crypto/des/asm/desboth.pl"; then
    pass "the next run ends with the edited source and nothing left over"
  else
    fail "after the killed run: source '${src}', plain '${plain}', $leftovers work folders left"
  fi
else
  fail "the run after the killed one failed"
fi

echo "test-windows-deps: $passed passed, $failed failed" >&2
[ "$failed" -eq 0 ]
