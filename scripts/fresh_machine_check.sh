#!/usr/bin/env bash
# Tries the repository as a new user would, on a machine that has nothing but
# a minimal Debian with git and make: clones the commit checked out here (HEAD)
# into a fresh root and runs, as root inside it, plain `make` (which must
# stop on one line that names what is missing and `make deps`, calling no
# sudo and installing nothing), then `make deps && make`, then the README's
# two commands, `make demo` and `make test`. Then, in another fresh root, builds the source
# package as a distribution does: `apt-get build-dep ./` installs what
# debian/control names and nothing else, an ordinary user runs
# `dpkg-buildpackage -us -uc -b` (the tests run), apt installs the .deb and
# the package's smoke test runs against the installed programs. Fails when
# any step fails.
#
# The minimal root (debootstrap --variant=minbase, then git and make) is made
# once and cached in $KESTREL_FRESH_ROOT_CACHE (default
# /var/cache/kestrel-fresh-machine); every check runs in a new copy of it, so
# every run starts from the same pristine machine. Packages come from the
# Debian mirror this machine's apt already uses. Needs root (chroot, mount).
# Changes not yet committed are not part of the check.
set -euo pipefail
top=$(dirname "$(readlink -f "$0")")/..
cd "$top"
cache=${KESTREL_FRESH_ROOT_CACHE:-/var/cache/kestrel-fresh-machine}
suite=bookworm

fail() {
  echo "fresh_machine_check: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# A signal ends the script through its EXIT trap (set once there is something
# to clean up), with the status a shell gives.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mount)"
commit=$(git rev-parse HEAD) || fail "not a git checkout"
[ -z "$(git status --porcelain --untracked-files=no)" ] ||
  echo "note: changes not committed are not checked; checking $commit" >&2

# The mirror this machine's apt takes $suite from: deb822 sources first, then
# the one-line form.
apt_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      /^[ \t]*$/ { if (uri != "" && has) { print uri; exit } uri = ""; has = 0; next }
      tolower($1) == "uris:" { uri = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) has = 1 }
      END { if (uri != "" && has) print uri }' "$file" | head -n 1
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '$1 == "deb" {
        n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
        if ($(n + 1) == suite) { print $n; exit } }' "$file"
  done
}

# Every mount at or below directory $1, innermost first.
mounts_below() {
  awk -v dir="$1" '$2 == dir || index($2, dir "/") == 1 { print $2 }' /proc/mounts | sort -r
}

pristine=$cache/pristine
make_pristine() {
  command -v debootstrap >/dev/null 2>&1 || {
    step "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap ||
      { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
        --no-install-recommends debootstrap; }
  }
  local mirror
  mirror=$(apt_mirror | head -n 1)
  [ -n "$mirror" ] || fail "no Debian mirror for $suite in this machine's apt configuration"
  mkdir -p "$cache"
  # What an interrupted debootstrap left behind, if it unmounted all it used.
  [ -z "$(mounts_below "$cache/pristine.new")" ] ||
    fail "something is still mounted below $cache/pristine.new; unmount it first"
  rm -rf "$cache/pristine.new"
  step "debootstrap --variant=minbase --include=git,make $suite (mirror from apt: $mirror)"
  debootstrap --variant=minbase --include=git,make "$suite" "$cache/pristine.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap.log" >&2
    fail "debootstrap failed; its log is $cache/debootstrap.log"
  }
  chroot "$cache/pristine.new" apt-get clean
  mv "$cache/pristine.new" "$pristine"
}
if [ -x "$pristine/usr/bin/git" ] && [ -x "$pristine/usr/bin/make" ]; then
  step "reusing the minimal root cached in $pristine"
else
  make_pristine
fi

runs=$cache/runs
mkdir -p "$runs"
work=$(mktemp -d "$runs/run-XXXXXX")
root=$work/root
child=
# The commit as it is now, for both roots, whatever HEAD becomes meanwhile.
git bundle create "$work/kestrel.bundle" HEAD 2>/dev/null || fail "cannot bundle HEAD"
git bundle list-heads "$work/kestrel.bundle" | grep -q "^$commit HEAD$" ||
  fail "HEAD moved away from $commit; run the check again"

# Ends whatever still runs inside the root (a test's helper would keep it
# busy), unmounts what is mounted there and removes it. Fails when something
# stays mounted; the root is left in place then.
release_root() {
  local pid link mount
  for pid in /proc/[0-9]*; do
    link=$(readlink "$pid/root" 2>/dev/null) || continue
    case $link in "$root" | "$root"/*) kill -KILL "${pid#/proc/}" 2>/dev/null || true ;; esac
  done
  for mount in $(mounts_below "$root"); do
    umount "$mount" 2>/dev/null || umount -l "$mount" || true
  done
  if [ -n "$(mounts_below "$root")" ]; then
    echo "fresh_machine_check: still mounted below $root, left in place:" >&2
    mounts_below "$root" >&2
    return 1
  fi
  rm -rf "$root"
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  [ -n "$child" ] && kill -TERM -- "-$child" 2>/dev/null || true
  [ -n "$child" ] && wait "$child" 2>/dev/null || true
  release_root && rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A fresh copy of the minimal root, with /proc, a pseudo-terminal instance of
# its own and /dev/shm mounted, and the commit as a git bundle in /root.
fresh_root() {
  step "a fresh copy of the minimal root: $root"
  cp -a "$pristine" "$root"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  local node name major minor
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    [ -c "$root/dev/$name" ] || { rm -f "$root/dev/$name"; mknod -m 666 "$root/dev/$name" c "$major" "$minor"; }
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm" "$root/proc"
  mount -t proc proc "$root/proc"
  # /dev/ptmx opens the root's own pseudo-terminal instance.
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  rm -f "$root/dev/ptmx"
  touch "$root/dev/ptmx"
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  for name in ptmx full null; do
    [ -e "$root/dev/$name" ] || fail "no /dev/$name in the root"
  done
  step "cloning $commit into the root"
  cp "$work/kestrel.bundle" "$root/root/kestrel.bundle"
}

# Runs the script on standard input as root inside the root and returns its
# exit status. It runs under set -eu, with this script's step, in an empty
# environment but for HOME, the locale and PATH.
run_in_root() {
  local status=0
  {
    echo 'set -eu'
    echo 'export HOME=/root LC_ALL=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
    declare -f step
    cat
  } >"$root/root/check.sh"
  set -m
  chroot "$root" /usr/bin/env -i /bin/bash /root/check.sh </dev/null &
  child=$!
  set +m
  wait "$child" || status=$?
  child=
  return "$status"
}

start=$(date +%s)
fresh_root
status=0
run_in_root <<'INSIDE' || status=$?
cd /root
git -c advice.detachedHead=false clone -q kestrel.bundle kestrel
cd kestrel
step "make (nothing installed yet: it must stop on one line, installing nothing)"
# A sudo that only records being called, and the installed packages before.
printf '#!/bin/sh\necho "$*" >>/root/sudo-called\nexit 1\n' >/usr/local/bin/sudo
chmod +x /usr/local/bin/sudo
dpkg-query -W >/root/packages-before
if make >/root/make.out 2>&1; then
  echo "make built without the tools it needs"; exit 1
fi
cat /root/make.out
grep -v '^make: \*\*\*' /root/make.out >/root/make.said || true
[ "$(wc -l </root/make.said)" -eq 1 ] && grep -q 'make deps' /root/make.said ||
  { echo "make did not stop on one line naming make deps"; exit 1; }
[ ! -e /root/sudo-called ] || { echo "make called sudo: $(cat /root/sudo-called)"; exit 1; }
dpkg-query -W | cmp -s - /root/packages-before || { echo "make installed packages"; exit 1; }
rm /usr/local/bin/sudo
step "make deps && make"
make deps
make
step "make demo"
make demo
step "make test"
make test
INSIDE
echo "== fresh machine: $(($(date +%s) - start)) s inside the root, exit status $status"
[ "$status" -eq 0 ] || fail "make demo or make test failed on a fresh machine (status $status)"
release_root || fail "the first root could not be taken down"

start=$(date +%s)
fresh_root
status=0
run_in_root <<'INSIDE' || status=$?
export DEBIAN_FRONTEND=noninteractive
useradd --create-home --shell /bin/bash builder
install -o builder -m 0644 /root/kestrel.bundle /home/builder/kestrel.bundle
as_builder() { runuser -u builder -- env HOME=/home/builder "$@"; }
cd /home/builder
as_builder git -c advice.detachedHead=false clone -q kestrel.bundle kestrel
step "apt-get build-dep ./"
apt-get update -q
(cd kestrel && apt-get build-dep -y -q ./)
step "dpkg-buildpackage -us -uc -b (as builder)"
(cd kestrel && as_builder dpkg-buildpackage -us -uc -b -J"$(nproc)")
step "apt-get install ./kestrel_*.deb"
apt-get install -y -q ./kestrel_*_"$(dpkg --print-architecture)".deb
step "debian/tests/smoke (as builder)"
(cd kestrel && as_builder debian/tests/smoke)
INSIDE
echo "== fresh machine, source package: $(($(date +%s) - start)) s inside the root, exit status $status"
[ "$status" -eq 0 ] || fail "the source package did not build, install or pass its smoke test (status $status)"
echo "== fresh machine check passed ($commit)"
