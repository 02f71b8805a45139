#!/bin/sh
# Installs into a scratch DESTDIR: exactly the two programs and their pages
# land, the programs run from there, and the pages render without warnings.
# Usage: install_test.sh CMAKE BUILD_DIR UNITS
set -eu
cmake=$1 build=$2 units=${3:-1000}

fail() { echo "install_test: $*" >&2; exit 1; }

if ! command -v groff >/dev/null; then
	echo "skipped: groff missing (Debian package groff-base)"
	exit 77
fi

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest "$cmake" --install "$build" --prefix /opt/velmit >/dev/null

got=$(cd "$dest" && find . ! -type d | sort)
want=$(printf '%s\n' ./opt/velmit/bin/drassel ./opt/velmit/bin/velmit \
	./opt/velmit/share/man/man1/drassel.1 ./opt/velmit/share/man/man1/velmit.1)
[ "$got" = "$want" ] || fail "installed:
$got
expected:
$want"

for p in velmit drassel; do
	lines=$("$dest/opt/velmit/bin/$p" | wc -l) || fail "installed $p failed"
	[ "$lines" -eq "$units" ] || fail "installed $p printed $lines lines"

	page=$dest/opt/velmit/share/man/man1/$p.1
	warnings=$(groff -mandoc -Tutf8 -ww -z "$page" 2>&1)
	[ -z "$warnings" ] || fail "$p.1: $warnings"
	if command -v man >/dev/null; then
		text=$(MANWIDTH=80 man -l "$page" 2>&1) || fail "man -l $p.1 failed"
		for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' DIAGNOSTICS \
			EXAMPLES 'SEE ALSO'; do
			echo "$text" | grep -q "^$section\$" || fail "$p.1 lacks $section"
		done
	fi
done
echo "install: two programs and two pages, all well"
