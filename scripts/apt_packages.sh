# Sourced by the set-up scripts: installs the Debian packages given that are
# not installed yet, and leaves the services that those new packages start
# stopped and disabled, unless the caller names them as ones the project runs.
#   install_packages PACKAGE...
# Sets NEWLY_INSTALLED to the packages this call installed.

if [ "$(id -u)" -ne 0 ]; then
  echo "$(basename "$0"): run as root (sudo)" >&2
  exit 1
fi

install_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  NEWLY_INSTALLED=("${missing[@]}")
  [ "${#missing[@]}" -gt 0 ] || return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  leave_services_off "${missing[@]}"
}

# Every service unit a package just installed is stopped and disabled: the
# tests and benchmarks start the programs they need themselves. Services of
# packages that were there before are the machine's and stay as they were.
leave_services_off() {
  local p unit
  for p in "$@"; do
    for unit in $(dpkg-query -L "$p" 2>/dev/null | grep -E '^/(usr/)?lib/systemd/system/[^/@]+\.service$' | xargs -r -n1 basename); do
      command -v systemctl >/dev/null || continue
      # disable works on the unit files alone, also where systemd does not run
      systemctl disable "$unit" >/dev/null 2>&1 || true
      if [ -d /run/systemd/system ]; then systemctl stop "$unit" >/dev/null 2>&1 || true; fi
      echo "left $unit (from $p) stopped and disabled"
    done
  done
}
