#!/bin/sh
# What the tests run besides the project's own programs. As root, whatever
# is missing is installed in one apt-get; as another user it is named, and
# each test that needs it skips, saying so. One CTest fixture runs this, so
# that parallel tests never race for the package lock.
# Usage: tools.sh [--check]   (--check: only name what is missing)
set -u

# tool, then the Debian package that has it
tools="hyperfine:hyperfine gnuplot:gnuplot-nox /usr/bin/time:time taskset:util-linux
perf:linux-perf strace:strace chromium:chromium groff:groff-base man:man-db
ansible-playbook:ansible-core git:git /usr/sbin/sshd:openssh-server ssh:openssh-client
/usr/sbin/nft:nftables
/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:fonts-dejavu-core"

missing= packages=
for pair in $tools; do
	tool=${pair%:*} package=${pair##*:}
	case $tool in
	/*) [ -e "$tool" ] && continue ;;
	*) command -v "$tool" >/dev/null 2>&1 && continue ;;
	esac
	missing="$missing ${tool##*/}"
	case " $packages " in *" $package "*) ;; *) packages="$packages $package" ;; esac
done
[ -z "$missing" ] && exit 0

if [ "${1:-}" = --check ]; then
	echo "missing for the tests:$missing (Debian:$packages)"
	exit 0
fi
if [ "$(id -u)" != 0 ]; then
	echo "tests: missing$missing (Debian:$packages); not root to install them, so the tests that need them are skipped"
	exit 0
fi
echo "tests: installing$packages with apt-get"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null &&
	# shellcheck disable=SC2086
	apt-get install -y -q --no-install-recommends $packages >/dev/null ||
	{ echo "tests: apt-get could not install$packages" >&2; exit 1; }
