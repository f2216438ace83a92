#!/usr/bin/env bash
# unit_limits.sh UNITFILE PROGRAM [ARGS...]
#
# Runs PROGRAM as the service manager would run the unit's ExecStart, as far
# as its limits go, on a machine whose PID 1 is no service manager: a private
# mount namespace with the unit's file system protections, then the unit's
# capability bounding set, no new privileges and umask. What is applied is
# read from the unit's own [Service] lines, so a changed unit changes the run.
# Run it as root. Its mounts stay in a namespace of its own; the unit's
# folders are made where the service manager makes them.
#
# Applied:
#   ProtectSystem=strict     every mount read-only but /proc, /sys and /dev
#   ReadWritePaths=, RuntimeDirectory= (with RuntimeDirectoryMode=),
#   LogsDirectory= (LogsDirectoryMode=), ConfigurationDirectory=
#   (ConfigurationDirectoryMode=)
#                            made and bound read-write again
#   ProtectHome=yes          /home, /root and /run/user empty and inaccessible
#   ProtectHome=read-only    /home, /root and /run/user read-only
#   ProtectControlGroups=yes /sys/fs/cgroup read-only
#   ProtectKernelLogs=yes    /proc/kmsg and /dev/kmsg inaccessible
#   UMask=, NoNewPrivileges=yes, CapabilityBoundingSet=, PrivateTmp=no
#   and the service manager's clean environment (PATH and the folders' variables).
# Other values of ProtectSystem=, ProtectHome= and PrivateTmp=, and an
# inverted (~) bounding set, are refused rather than run more loosely.
#
# Not applied, so not proven by a run under it:
#   EnvironmentFile=         the program reads those files itself, which is
#                            what a run without the variables proves
#   SystemCallFilter=, SystemCallErrorNumber=, SystemCallArchitectures=
#                            (seccomp), RestrictAddressFamilies=,
#                            RestrictNamespaces=, RestrictRealtime=,
#                            RestrictSUIDSGID=, MemoryDenyWriteExecute=,
#                            LockPersonality=
#   DevicePolicy=, DeviceAllow= (device cgroup), ProtectClock=,
#   ProtectHostname=, PrivateIPC=, KeyringMode=
#   ProtectKernelModules=    beyond the bounding set: the module folders stay
#                            visible and the module calls are not filtered
#   ExecStart=               the caller names the program and its arguments
#   Type=, Restart=, RestartSec=, RuntimeDirectoryPreserve=, StartLimit*=,
#   the [Unit] and [Install] sections
# A [Service] setting in neither list stops the run, so none is missed.
set -euo pipefail

die() {
  echo "unit_limits.sh: $*" >&2
  exit 2
}

[[ $# -ge 2 ]] || die "usage: unit_limits.sh UNITFILE PROGRAM [ARGS...]"

# First pass: the same script again in a mount namespace of its own, whose
# changes never reach the caller's.
if [[ $1 != --in-namespace ]]; then
  exec unshare --mount --propagation private -- "$0" --in-namespace "$@"
fi
shift
unit=$1
shift

# The [Service] lines as KEY<TAB>VALUE.
mapfile -t lines < <(awk '
  /^[ \t]*([#;]|$)/ { next }
  /^[ \t]*\[/ { service = ($0 ~ /^[ \t]*\[Service\][ \t]*$/); next }
  service { eq = index($0, "="); print substr($0, 1, eq - 1) "\t" substr($0, eq + 1) }' "$unit")

for line in "${lines[@]}"; do
  key=${line%%$'\t'*}
  case $key in
    ProtectSystem | ReadWritePaths | RuntimeDirectory | RuntimeDirectoryMode | LogsDirectory | LogsDirectoryMode | \
      ConfigurationDirectory | ConfigurationDirectoryMode | ProtectHome | ProtectControlGroups | ProtectKernelLogs | \
      UMask | NoNewPrivileges | CapabilityBoundingSet | PrivateTmp) ;;
    EnvironmentFile | SystemCallFilter | SystemCallErrorNumber | SystemCallArchitectures | RestrictAddressFamilies | \
      RestrictNamespaces | RestrictRealtime | RestrictSUIDSGID | MemoryDenyWriteExecute | LockPersonality | \
      DevicePolicy | DeviceAllow | ProtectClock | ProtectHostname | PrivateIPC | KeyringMode | ProtectKernelModules | \
      Type | ExecStart | Restart | RestartSec | RuntimeDirectoryPreserve) ;;
    *) die "$key= is neither applied nor listed as not applied" ;;
  esac
done

# The value of a setting given once: the last line wins.
last() {
  local line value=""
  for line in "${lines[@]}"; do
    if [[ ${line%%$'\t'*} == "$1" ]]; then value=${line#*$'\t'}; fi
  done
  echo "$value"
}
# The words of a list setting: lines add to it, an empty one clears it.
list() {
  local line value=""
  for line in "${lines[@]}"; do
    [[ ${line%%$'\t'*} == "$1" ]] || continue
    if [[ -z ${line#*$'\t'} ]]; then value=""; else value+=" ${line#*$'\t'}"; fi
  done
  echo "$value"
}
yes_word() { [[ $1 =~ ^(yes|true|on|1)$ ]]; }

# Only the forms the unit uses are modelled.
protect_system=$(last ProtectSystem)
[[ -z $protect_system || $protect_system == no || $protect_system == strict ]] ||
  die "ProtectSystem=$protect_system is not modelled"
protect_home=$(last ProtectHome)
[[ -z $protect_home || $protect_home =~ ^(no|yes|read-only)$ ]] || die "ProtectHome=$protect_home is not modelled"
private_tmp=$(last PrivateTmp)
[[ -z $private_tmp || $private_tmp == no ]] || die "PrivateTmp=$private_tmp is not modelled"
caps=$(list CapabilityBoundingSet)
[[ $caps != *'~'* ]] || die "an inverted CapabilityBoundingSet= is not modelled"

# The mount points at or under a path, from the mount table.
mounts_under() {
  local point
  while read -r _ _ _ _ point _; do
    printf -v point '%b' "$point"  # the table writes blanks as \040
    if [[ $1 == / || $point == "$1" || $point == "$1"/* ]]; then echo "$point"; fi
  done </proc/self/mountinfo
}
# remount ro|rw POINT. "bind" changes this namespace's mount only, never the
# file system's own flags, which the rest of the machine shares. A mount gone
# since the table was read (another test's network namespace) needs nothing.
remount() {
  local failed
  if ! failed=$(mount -o "remount,bind,$1" "$2" 2>&1) && mountpoint -q "$2"; then die "$failed"; fi
}
read_only() {
  local point
  for point in $(mounts_under "$1"); do remount ro "$point"; done
}
writable() {
  local point
  mount --rbind "$1" "$1"
  for point in $(mounts_under "$1"); do remount rw "$point"; done
}

# The service manager makes the unit's folders, with their modes, before the
# namespace is set up.
folders=()
env_folders=()
for kind in Runtime:/run Logs:/var/log Configuration:/etc; do
  setting=${kind%%:*}Directory
  mode=$(last "${setting}Mode")
  paths=()
  for name in $(list "$setting"); do
    mkdir -p "${kind#*:}/$name"
    chmod "${mode:-0755}" "${kind#*:}/$name"
    paths+=("${kind#*:}/$name")
  done
  if [[ ${#paths[@]} -eq 0 ]]; then continue; fi
  folders+=("${paths[@]}")
  prefix=${kind%%:*}
  env_folders+=("${prefix^^}_DIRECTORY=$(IFS=:; echo "${paths[*]}")")
done

if [[ $protect_system == strict ]]; then
  for point in $(mounts_under /); do
    case $point in
      /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) ;;
      *) remount ro "$point" ;;
    esac
  done
  for path in $(list ReadWritePaths) "${folders[@]}"; do
    if [[ $path == -* && ! -e ${path#-} ]]; then continue; fi  # "-": a missing path is no error
    writable "${path#-}"
  done
fi

if yes_word "$protect_home"; then
  for home in /home /root /run/user; do
    if [[ -d $home ]]; then mount -t tmpfs -o ro,mode=000,size=4k protect-home "$home"; fi
  done
elif [[ $protect_home == read-only ]]; then
  for home in /home /root /run/user; do
    if [[ -d $home ]]; then read_only "$home"; fi
  done
fi

if yes_word "$(last ProtectControlGroups)" && [[ -d /sys/fs/cgroup ]]; then read_only /sys/fs/cgroup; fi

if yes_word "$(last ProtectKernelLogs)"; then
  # A file nobody may open (root neither, without CAP_DAC_OVERRIDE) in
  # their place; /dev/shm holds it only until it is bound.
  hidden=$(mktemp /dev/shm/unit-limits.XXXXXX)
  chmod 000 "$hidden"
  for log in /proc/kmsg /dev/kmsg; do
    if [[ -e $log ]]; then mount --bind "$hidden" "$log"; fi
  done
  rm -f "$hidden"
fi

umask_value=$(last UMask)
if [[ -n $umask_value ]]; then umask "$umask_value"; fi

# Root's capabilities after exec are the bounding set, as under the service
# manager; nothing is inherited.
privileges=(--inh-caps=-all --ambient-caps=-all)
if [[ -n $caps ]]; then
  bounding=-all
  for cap in $caps; do
    cap=${cap,,}
    bounding+=",+${cap#cap_}"
  done
  privileges+=("--bounding-set=$bounding")
fi
if yes_word "$(last NoNewPrivileges)"; then privileges+=(--no-new-privs); fi

exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${env_folders[@]}" \
  setpriv "${privileges[@]}" -- "$@"
