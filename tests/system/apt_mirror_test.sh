#!/usr/bin/env bash
# The system tests build their images from the archive this machine's apt
# uses. Each case is an /etc/apt made up here and the mirror it must give.
set -uo pipefail
source "$(dirname "$0")/lib/common.sh"

t=$(mktemp -d); trap 'rm -rf "$t"' EXIT
fails=0
check() { # name expected
  local got; got=$(orvel_apt_mirror "$t/$1")
  if [[ $got == "$2" ]]; then echo "ok   $1"; else echo "FAIL $1: got '$got', want '$2'"; fails=$((fails + 1)); fi
}
mk() { mkdir -p "$t/$1/sources.list.d"; cat > "$t/$1/$2"; }

# Debian 12's own layout: a comment inside the stanza, security second.
mk deb822 sources.list.d/debian.sources <<'X'
Types: deb
# a snapshot this machine was made from
URIs: http://near.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://near.invalid/debian-security
Suites: bookworm-security
Components: main
X
check deb822 http://near.invalid/debian

# Security first, a disabled stanza and a source-only stanza before the archive.
mk order sources.list.d/a.sources <<'X'
Types: deb
URIs: http://near.invalid/debian-security
Suites: bookworm-security

Types: deb
URIs: http://off.invalid/debian
Suites: bookworm
Enabled: no

Types: deb-src
URIs: http://src.invalid/debian
Suites: bookworm
X
mk order sources.list.d/b.sources <<'X'
Types: deb deb-src
URIs: http://proxy.invalid:3142/debian http://second.invalid/debian
Suites: bookworm
X
check order http://proxy.invalid:3142/debian

# The one-line format with options and a source line first.
mk oneline sources.list <<'X'
# deb http://old.invalid/debian bookworm main
deb-src http://src.invalid/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://local.invalid/debian bookworm main
deb http://local.invalid/debian-security bookworm-security main
X
check oneline http://local.invalid/debian

# A machine whose apt names only another suite still gives its archive.
mk othersuite sources.list <<'X'
deb http://local.invalid/debian trixie main
X
check othersuite http://local.invalid/debian

# Nothing configured: empty, and debootstrap chooses.
mkdir -p "$t/none/sources.list.d"
check none ""

# ORVEL_MIRROR still overrides, and set empty leaves the choice to debootstrap.
for want in http://chosen.invalid/debian ""; do
  got=$(ORVEL_MIRROR=$want ORVEL_APT_ETC="$t/deb822" bash -c 'source "$1"; printf %s "$ORVEL_MIRROR"' _ "$(dirname "$0")/lib/common.sh")
  if [[ $got == "$want" ]]; then echo "ok   override '$want'"; else echo "FAIL override '$want': got '$got'"; fails=$((fails + 1)); fi
done
got=$(unset ORVEL_MIRROR; ORVEL_APT_ETC="$t/oneline" bash -c 'source "$1"; printf %s "$ORVEL_MIRROR"' _ "$(dirname "$0")/lib/common.sh")
if [[ $got == http://local.invalid/debian ]]; then echo "ok   default"; else echo "FAIL default: got '$got'"; fails=$((fails + 1)); fi
exit $((fails > 0))
