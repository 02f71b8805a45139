#!/bin/sh
# The failure lines quoted in the manual pages name the line of the check
# in the source, as the programs print it: a check of that call, made on
# that line or by a function called there on its behalf; every program has
# its page and every page is a program's, naming every other in SEE ALSO;
# and the pages name the project's version.
# Usage: man_pages_test.sh SOURCE_DIR PROGRAM...   (CMake's list)
set -eu
[ $# -ge 2 ] || { echo "usage: man_pages_test.sh SOURCE_DIR PROGRAM..." >&2; exit 2; }
cd "$1"
shift
status=0
quotes=$(grep -oh '(\([a-z-]*\)\.cpp, [0-9]*): [a-z_0-9]*' man/*.1 | sort -u | tr ' ' '@')
[ -n "$quotes" ] || { echo "no failure lines quoted in man/" >&2; exit 1; }
# The definition of a function, in the file or in common/: from the line
# at the left margin that names it to its closing brace there.
body() {
	awk -v name="$1" '/^[^ \t]/ && $0 ~ "(^|[^a-z_0-9])" name "\\(" { on = 1 }
		on { print } on && /^}/ { exit }' "$2" common/*.h
}
for quote in $quotes; do
	file=${quote%%,*}; file=${file#(}
	line=${quote#*,@}; line=${line%%)*}
	call=${quote##*@}
	case $call in
	[0-9]*) check='fatal_count(.*"[a-z]* failed"' ;;
	*) check="fatal_[a-z_]*(.*\"$call\"" ;;
	esac
	[ -f "$file" ] || { echo "quoted $file, which is not a source" >&2; status=1; continue; }
	# The line checks the call itself, or calls a function that checks it
	# on the caller's behalf, at the caller's line.
	text=$(sed -n "${line}p" "$file")
	found=
	if echo "$text" | grep -q "$check"; then
		found=1
	else
		for name in $(echo "$text" | grep -o '[a-z_][a-z_0-9]*(' | tr -d '('); do
			body "$name" "$file" | grep -q "$check" && found=1 && break
		done
	fi
	if [ -z "$found" ]; then
		echo "quoted as $file line $line, where no check of $call is made: $text" >&2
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
# Each page's SEE ALSO names every other program of the list.
for p in "$@"; do
	[ -f "man/$p.1" ] || continue
	also=$(sed -n '/^\.Sh SEE ALSO/,/^\.Sh /s/^\.Xr \([^ ]*\) 1.*/\1/p' "man/$p.1")
	for other in "$@"; do
		[ "$other" = "$p" ] && continue
		echo "$also" | grep -qx -- "$other" ||
			{ echo "man/$p.1: SEE ALSO does not name $other" >&2; status=1; }
	done
done
version=$(sed -n 's/^project(spawncost VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project(spawncost VERSION ...) in CMakeLists.txt" >&2; exit 1; }
for page in man/*.1; do
	grep -qx ".Os spawncost $version" "$page" ||
		{ echo "$page: .Os does not name spawncost $version" >&2; status=1; }
done
exit $status
