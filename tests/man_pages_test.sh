#!/bin/sh
# The failure lines quoted in the manual pages name the line of the check
# in the source, as the programs print it; every program has its page; and
# the pages name the project's version.
# Usage: man_pages_test.sh SOURCE_DIR PROGRAM...   (CMake's list)
set -eu
[ $# -ge 2 ] || { echo "usage: man_pages_test.sh SOURCE_DIR PROGRAM..." >&2; exit 2; }
cd "$1"
shift
status=0
quotes=$(grep -oh '(\([a-z-]*\)\.cpp, [0-9]*): [a-z_0-9]*' man/*.1 | sort -u | tr ' ' '@')
[ -n "$quotes" ] || { echo "no failure lines quoted in man/" >&2; exit 1; }
for quote in $quotes; do
	file=${quote%%,*}; file=${file#(}
	line=${quote#*,@}; line=${line%%)*}
	call=${quote##*@}
	# A check of the call, or a call of the helper in common/ that checks
	# it on the caller's behalf.
	case $call in
	[0-9]*) site='fatal_count(.*"children failed"' ;;
	wait) site='fatal_[a-z_]*(.*"wait"\|reap_children(' ;;
	readlink | access) site="fatal_[a-z_]*(.*\"$call\"\\|find_unit(" ;;
	*) site="fatal_[a-z_]*(.*\"$call\"" ;;
	esac
	[ -f "$file" ] || { echo "quoted $file, which is not a source" >&2; status=1; continue; }
	actual=$(grep -n "$site" "$file" | cut -d: -f1)
	if [ "$actual" != "$line" ]; then
		echo "quoted as $file line $line, but $call is checked at line $actual" >&2
		status=1
	fi
done
for p in "$@"; do
	[ -f "man/$p.1" ] || { echo "$p has no manual page man/$p.1" >&2; status=1; }
done
for page in man/*.1; do
	name=${page#man/}; name=${name%.1}
	case " $* " in *" $name "*) ;; *) echo "$page is no program's page" >&2; status=1 ;; esac
done
version=$(sed -n 's/^project(spawncost VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project(spawncost VERSION ...) in CMakeLists.txt" >&2; exit 1; }
for page in man/*.1; do
	grep -qx ".Os spawncost $version" "$page" ||
		{ echo "$page: .Os does not name spawncost $version" >&2; status=1; }
done
exit $status
