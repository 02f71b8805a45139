#!/bin/sh
# The failure lines quoted in the manual pages name the line of the check
# in the source, as the programs print it, and the pages name the
# project's version.
# Usage: man_pages_test.sh SOURCE_DIR
set -eu
cd "$1"
status=0
for quote in $(grep -oh '(\(velmit\|drassel\)\.cpp, [0-9]*): [a-z_0-9]*' man/*.1 |
	sort -u | tr ' ' '@'); do
	file=${quote%%,*}; file=${file#(}
	line=${quote#*,@}; line=${line%%)*}
	call=${quote##*@}
	case $call in
	[0-9]*) needle='"children failed"' ;;
	*) needle="\"$call\"" ;;
	esac
	actual=$(grep -n "fatal_[a-z]*(.*$needle" "$file" | cut -d: -f1)
	if [ "$actual" != "$line" ]; then
		echo "quoted as $file line $line, but $call is checked at line $actual" >&2
		status=1
	fi
done
version=$(sed -n 's/^project(velmit VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
for page in man/*.1; do
	grep -qx ".Os velmit $version" "$page" ||
		{ echo "$page: .Os does not name velmit $version" >&2; status=1; }
done
exit $status
