#!/usr/bin/env bash
# Runs scripts/install-deps.sh with every command it calls replaced by a stub
# (PATH holds the stubs and nothing else), so nothing is installed: as root,
# as a user with sudo, as a user without it, and with nothing missing.
#
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL [$name]: $*"
  failures=$((failures + 1))
}

# stubs DIR UID MISSING SUDO: a PATH directory where id says UID, dpkg-query
# (called as dpkg-query -W -f=FORMAT PACKAGE) says the packages in MISSING
# are not installed and every other one is,
# apt-get (and sudo, with SUDO=yes) only note how they were called.
stubs() {
  local dir=$1 uid=$2 missing=$3 sudo=$4
  mkdir -p "$dir"
  ln -s "$(command -v grep)" "$(command -v cat)" "$dir/"
  printf '#!/bin/sh\necho %s\n' "$uid" >"$dir/id"
  cat >"$dir/dpkg-query" <<EOF
#!/bin/sh
for p in $missing; do [ "\$p" = "\$3" ] && exit 1; done
echo "install ok installed"
EOF
  printf '#!/bin/sh\necho "apt-get $*" >>%s/calls\n' "$dir" >"$dir/apt-get"
  chmod +x "$dir/id" "$dir/dpkg-query" "$dir/apt-get"
  if [ "$sudo" = yes ]; then
    printf '#!/bin/sh\necho "sudo $*" >>%s/calls\n' "$dir" >"$dir/sudo"
    chmod +x "$dir/sudo"
  fi
}

# check NAME UID MISSING SUDO STATUS CALLS: runs the script and checks its
# exit status and the apt-get calls it made (one per line, in order). Sets
# err to what it wrote on standard error.
check() {
  name=$1
  local uid=$2 missing=$3 sudo=$4 want_status=$5 want_calls=$6
  local dir=$work/$name status=0
  stubs "$dir" "$uid" "$missing" "$sudo"
  PATH=$dir "$BASH" "$script" >"$dir/out" 2>"$dir/err" </dev/null || status=$?
  err=$(<"$dir/err")
  [ "$status" = "$want_status" ] || fail "exit status $status, want $want_status"
  local calls=""
  [ -f "$dir/calls" ] && calls=$(<"$dir/calls")
  [ "$calls" = "$want_calls" ] || fail "calls: '$calls', want '$want_calls'"
}

install="install -y -qq --no-install-recommends zlib1g-dev libgtest-dev"
check nothing_missing 1000 "" no 0 ""
check root 0 "zlib1g-dev libgtest-dev" no 0 \
  "apt-get update -qq
apt-get $install"
check user_with_sudo 1000 "zlib1g-dev libgtest-dev" yes 0 \
  "sudo apt-get update -qq
sudo apt-get $install"
check user_without_sudo 1000 "zlib1g-dev libgtest-dev" no 1 ""
for want in \
  "not installed:"$'\n'"  zlib1g-dev libgtest-dev" \
  "not root, and sudo is not available" \
  "apt-get update && apt-get install -y --no-install-recommends zlib1g-dev libgtest-dev" \
  "any user can run both commands"; do
  [[ $err == *"$want"* ]] || fail "standard error lacks: $want"$'\n'"$err"
done

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
