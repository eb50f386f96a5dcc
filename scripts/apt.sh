# Installs Debian packages that are missing; sourced by scripts/bootstrap.sh and bench/run.
#
# Another set-up on the same machine, or a background upgrade, may hold the package manager's
# locks. apt-get waits for dpkg's locks through its own option -o DPkg::Lock::Timeout=SECONDS.
# On Debian 12's apt (2.6) that option covers only dpkg's locks: apt-get update fails at once on
# the package lists' lock, and install on the download folder's. A run that failed on a lock,
# before it changed anything, is therefore tried again, until the same deadline. The first try
# does not wait, so that the wait starts with a line naming the process that holds the lock.
APT_LOCK_WAIT=600  # seconds, for the update and the install together

# apt_install_missing PACKAGE...: installs those of the packages that are not installed.
apt_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "Installing from Debian: ${missing[*]}" >&2
  local deadline=$((SECONDS + APT_LOCK_WAIT))
  _apt_get_waiting "$deadline" update -qq
  _apt_get_waiting "$deadline" install -y -qq "${missing[@]}"
}

# _apt_get_waiting DEADLINE ARG...: apt-get ARG..., tried again while it fails on a lock and
# DEADLINE (in bash's SECONDS) has not passed.
_apt_get_waiting() {
  local deadline=$1 sudo="" errors rc lock_wait=0
  shift
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  errors=$(mktemp)
  while true; do
    rc=0
    $sudo env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>"$errors" || rc=$?
    ((rc != 0)) && ((SECONDS < deadline)) && grep -q '^E: Could not get lock' "$errors" || break
    if ((lock_wait == 0)); then
      echo "apt-get $1 waits: $(grep -m1 '^E: Could not get lock' "$errors" | cut -c4-)" >&2
    else
      sleep 2
    fi
    lock_wait=$((deadline - SECONDS))
  done
  cat "$errors" >&2
  rm -f "$errors"
  return "$rc"
}
