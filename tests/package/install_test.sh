#!/usr/bin/env bash
# The packages as an administrator meets them, in a throw-away Debian 12
# root: each of kalvesta and kalvesta-edge is installed with apt (its
# dependencies from the Debian archive), used, upgraded to a higher version,
# removed and purged, with checks after each step.
#
#   install_test.sh BUILD_DIR
#
# The minbase root is made once with debootstrap and kept as a tar file in
# $KALVESTA_PACKAGE_CACHE (/var/cache/kalvesta-tests), beside the packages
# apt downloads, so that a later run (a fresh clone, the next CI run) fetches
# nothing again; a missing or broken cache is made anew. The only network
# this test uses is the Debian archive; the agent it starts runs in a network
# namespace of its own with loopback alone.
set -euo pipefail

build=$(realpath "$1")
cache=${KALVESTA_PACKAGE_CACHE:-/var/cache/kalvesta-tests}
mirror=http://deb.debian.org/debian
started=$(date +%s)
cache_state=warm

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kalvesta-package-test.XXXXXX")
root=$work/root
mounts=()

cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# A command inside the root, with a clean environment.
in_root() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
expect_eq() { [[ "$1" == "$2" ]] || fail "$3: got '$1', want '$2'"; }
expect_file() { [[ -e "$root$1" ]] || fail "$1 is missing"; }
expect_gone() { [[ ! -e "$root$1" && ! -L "$root$1" ]] || fail "$1 is still there"; }

# ---------------------------------------------------------------- the packages
# The build's packages as they are, and the same with the next version.
make_packages() {
  local version next
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  [[ -n "$version" ]] || fail "no package version in $build/CPackConfig.cmake"
  next=$(awk -F. -v OFS=. '{ $NF = $NF + 1; print }' <<<"$version")
  (cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$work/pkg" >/dev/null)
  (cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$work/pkg-next" -D "CPACK_PACKAGE_VERSION=$next" >/dev/null)
  VERSION=$version
  NEXT=$next
  mkdir -p "$root/tmp/pkg"
  cp "$work"/pkg/*.deb "$work"/pkg-next/*.deb "$root/tmp/pkg/"
  ls -l "$root/tmp/pkg"
}

# ---------------------------------------------------------------- the root
root_from_cache() {
  local tarball=$cache/bookworm-minbase.tar
  mkdir -p "$cache/apt-archives/partial"
  exec 9>"$cache/lock"
  flock 9
  if ! tar -tf "$tarball" >/dev/null 2>&1; then
    cache_state=cold
    step "making the Debian 12 minbase root (cached in $tarball)"
    rm -rf "$cache/root.new" "$tarball"
    debootstrap --variant=minbase bookworm "$cache/root.new" "$mirror" >"$work/debootstrap.log" 2>&1 ||
      fail "debootstrap: $(tail -n 5 "$work/debootstrap.log")"
    tar -C "$cache/root.new" -cf "$tarball.new" . && mv "$tarball.new" "$tarball"
    rm -rf "$cache/root.new"
  fi
  flock -u 9
  mkdir -p "$root"
  tar -C "$root" -xf "$tarball"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  for dir in proc sys dev; do
    mount --rbind "/$dir" "$root/$dir"
    mount --make-rslave "$root/$dir"
    mounts+=("$root/$dir")
  done
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
  mounts+=("$root/var/cache/apt/archives")
  in_root apt-get update -qq >/dev/null
}

# ---------------------------------------------------------------- checks
check_installed() {
  local package=$1 version=$2
  expect_eq "$(in_root dpkg-query -W -f '${Status} ${Version}' "$package")" "install ok installed $version" "$package status"
  expect_eq "$(in_root stat -c '%a %U' /usr/bin/kalvesta)" "755 root" "/usr/bin/kalvesta mode"
  expect_eq "$(in_root stat -c '%a %U %G' /etc/default/kalvesta)" "640 root kalvesta" "/etc/default/kalvesta mode"
  expect_file /usr/lib/kalvesta/libkv_netwk_tls.so
  expect_file "/usr/share/doc/$package/copyright"
  local gid
  gid=$(in_root getent group kalvesta | cut -d: -f3)
  [[ -n "$gid" && "$gid" -lt 1000 ]] || fail "no system group kalvesta (gid '$gid')"
  grep -qx 'ExecStart=/usr/bin/kalvesta' "$root/lib/systemd/system/kalvesta.service" || fail "unit: no ExecStart"
  grep -qx 'Restart=on-failure' "$root/lib/systemd/system/kalvesta.service" || fail "unit: no Restart=on-failure"
  [[ -L "$root/etc/systemd/system/multi-user.target.wants/kalvesta.service" ]] || fail "the service is not enabled"
  # Every setting is there, commented out.
  grep -q '^#KALVESTA_CONFIG_SERVER=' "$root/etc/default/kalvesta" || fail "settings file without its settings"
  expect_eq "$(in_root kalvesta version)" "Kalvesta Agent v$VERSION_SHOWN" "kalvesta version"
  in_root kalvesta help | grep -q 'install' || fail "kalvesta help"
}

# The settings of this node: before the agent's first start, which makes
# the configuration with the central server's address.
set_settings() {
  cat >>"$root/etc/default/kalvesta" <<'SETTINGS'
KALVESTA_CONFIG_SERVER=https://127.0.0.1:9
KALVESTA_INTERNET_PROBES=http://127.0.0.1:9/
SETTINGS
}

# The agent of the package, in a network namespace of its own with only
# loopback, takes its settings from /etc/default/kalvesta; a login makes it
# speak HTTPS through the module in /usr/lib/kalvesta to a port where
# nothing listens, and leaves the node's identity in /etc/kalvesta.
use_agent() {
  mkdir -p "$root/run"
  local out
  out=$(unshare --net --mount --propagation private -- sh -c '
      ip link set lo up
      mount -t tmpfs tmpfs "$1/run"
      chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root /usr/bin/kalvesta run >/dev/null 2>&1 &
      agent=$!
      for i in $(seq 50); do
        chroot "$1" /usr/bin/kalvesta loglevel >/dev/null 2>&1 && break
        sleep 0.2
      done
      chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/bin/kalvesta login ann pw-ann 2>&1
      kill $agent; wait $agent' _ "$root" || true)
  echo "$out"
  [[ "$out" == *"login failed"* ]] || fail "login did not fail as it should: $out"
  [[ "$out" != *"HTTPS support unavailable"* ]] || fail "the HTTPS module was not found: $out"
  [[ "$out" == *"127.0.0.1:9"* ]] || fail "login did not use the settings file's server: $out"
  expect_file /etc/kalvesta/config.json
}

identity() { (cd "$root" && sha256sum etc/kalvesta/config.json etc/default/kalvesta); }

# ---------------------------------------------------------------- one package's life
cycle() {
  local package=$1 other=$2
  step "$package $VERSION: install with apt"
  in_root apt-get install -y -qq "/tmp/pkg/${package}_${VERSION}_amd64.deb" >"$work/apt-$package.log" 2>&1 ||
    fail "apt-get install: $(tail -n 20 "$work/apt-$package.log")"
  set_settings
  check_installed "$package" "$VERSION"
  [[ "$(in_root dpkg-query -W -f '${Status}' "$other" 2>/dev/null || true)" != "install ok installed" ]] ||
    fail "$other is installed beside $package"
  in_root dpkg -L "$package" >"$work/files-$package"

  step "$package: the agent reads the settings file and finds its HTTPS module"
  use_agent
  local before
  before=$(identity)

  step "$package $NEXT: upgrade keeps the configuration and the identity"
  in_root apt-get install -y -qq "/tmp/pkg-next/${package}_${NEXT}_amd64.deb" >>"$work/apt-$package.log" 2>&1 ||
    fail "upgrade: $(tail -n 20 "$work/apt-$package.log")"
  expect_eq "$(in_root dpkg-query -W -f '${Version}' "$package")" "$NEXT" "$package version after the upgrade"
  expect_eq "$(identity)" "$before" "configuration and identity after the upgrade"
  expect_eq "$(in_root stat -c '%a %G' /etc/default/kalvesta)" "640 kalvesta" "settings file after the upgrade"

  step "$package: remove keeps the configuration, purge leaves nothing"
  in_root apt-get remove -y -qq "$package" >>"$work/apt-$package.log" 2>&1 || fail "apt-get remove"
  expect_gone /usr/bin/kalvesta
  expect_eq "$(identity)" "$before" "configuration and identity after remove"
  in_root apt-get purge -y -qq "$package" >>"$work/apt-$package.log" 2>&1 || fail "apt-get purge"
  expect_eq "$(in_root dpkg-query -W -f '${Status}' "$package" 2>/dev/null || true)" "" "$package after purge"
  local path
  while read -r path; do
    [[ -d "$root$path" ]] && continue  # folders (and /lib, a link to one) that other packages share
    expect_gone "$path"
  done <"$work/files-$package"
  for path in /etc/kalvesta /var/log/kalvesta /etc/default/kalvesta /usr/lib/kalvesta "/usr/share/doc/$package" \
              /etc/systemd/system/multi-user.target.wants/kalvesta.service /run/kalvesta; do
    expect_gone "$path"
  done
  ! in_root getent group kalvesta >/dev/null || fail "the group kalvesta outlived the purge"
}

root_from_cache
make_packages
# The version the programs print: the build's own, also in the next package.
VERSION_SHOWN=$("$build/cmd/kalvesta/kalvesta" version | sed 's/^Kalvesta Agent v//')
mkdir -p "$root/tmp/pkg-next" && mv "$root"/tmp/pkg/*_"$NEXT"_*.deb "$root/tmp/pkg-next/"
cycle kalvesta kalvesta-edge
cycle kalvesta-edge kalvesta
echo "package test passed in $(($(date +%s) - started)) s (cache $cache_state)"
