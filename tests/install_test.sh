#!/bin/sh
# Installs under a scratch prefix: exactly the programs, the unit program
# and the pages land; every program runs from there and again once the
# prefix is moved elsewhere; and the pages render without warnings.
# Usage: install_test.sh CMAKE BUILD_DIR UNITS PROGRAM...   (CMake's list)
set -eu
[ $# -ge 4 ] || { echo "usage: install_test.sh CMAKE BUILD_DIR UNITS PROGRAM..." >&2; exit 2; }
cmake=$1 build=$2 units=$3
shift 3
programs=$*

fail() { echo "install_test: $*" >&2; exit 1; }

if ! command -v groff >/dev/null; then
	echo "skipped: groff missing (Debian package groff-base)"
	exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

got=$(cd "$prefix" && find . ! -type d | sort)
want=$(for p in $programs; do
	echo "./bin/$p"
	echo "./share/man/man1/$p.1"
done
echo ./libexec/spawncost/drassel-unit)
want=$(echo "$want" | sort)
[ "$got" = "$want" ] || fail "installed:
$got
expected:
$want"

# Each program's lines, whole, distinct and all of one kind, and its status.
runs() {
	for p in $programs; do
		out=$("$1/bin/$p") || fail "$p in $1 failed"
		lines=$(echo "$out" | grep -cx 'This is \(thread\|process\) [0-9][0-9]*') || true
		distinct=$(echo "$out" | sort -u | wc -l)
		kinds=$(echo "$out" | cut -d' ' -f3 | sort -u | wc -l)
		# A pool's lines are its workers', at most POOL_SIZE of them (the
		# build's, from the environment): velmit-pool's free thread takes
		# the next task, and one may take none.
		pool=${POOL_SIZE:-4}
		[ "$pool" -le "$units" ] || pool=$units
		case $p in velmit-pool) ids=$(( distinct <= pool ? distinct : 0 )) ;;
		*-pool) ids=$pool ;; *) ids=$units ;; esac
		[ "$lines" -eq "$units" ] && [ "$distinct" -eq "$ids" ] && [ "$kinds" -eq 1 ] ||
			fail "$p in $1 printed $lines lines of $units, $distinct distinct, of $kinds kinds"
	done
}
runs "$prefix"
# Nothing absolute was built in: the build tree's unit is not what they run.
for f in "$prefix"/bin/* "$prefix"/libexec/spawncost/*; do
	! grep -qaF "$build/" "$f" || fail "${f#"$prefix"/} names the build folder $build"
done
mkdir "$scratch/elsewhere"
mv "$prefix" "$scratch/elsewhere/moved"
runs "$scratch/elsewhere/moved"

for p in $programs; do
	page=$scratch/elsewhere/moved/share/man/man1/$p.1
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
echo "install: $# programs, the unit program and $# pages, all well, moved too"
