#!/usr/bin/env bash
# What a Linux user would use instead of orvo: OpenSSH sftp over loopback.
#
#   sftp_beside.sh FILE DIR
#
# Starts a private sshd on a free loopback port with throw-away host and user
# keys, then times `sftp put FILE DIR/sftp_put.bin` and `sftp get` of that
# file to DIR/sftp_get.bin, with OpenSSH's default cipher and buffers. Prints
#   put SECONDS
#   get SECONDS
# or one line "skipped REASON" when sshd, sftp or the sftp server is missing
# (nothing is installed here). Everything it made is removed on the way out,
# the two copies in DIR included; the sshd it started is stopped.
set -euo pipefail

file=${1:?usage: sftp_beside.sh FILE DIR}
dir=${2:?usage: sftp_beside.sh FILE DIR}

skip() { echo "skipped $*"; exit 0; }

sshd_bin=$(command -v sshd || true)
[[ -z $sshd_bin && -x /usr/sbin/sshd ]] && sshd_bin=/usr/sbin/sshd
[[ -n $sshd_bin ]] || skip "sshd is not installed"
command -v sftp >/dev/null || skip "sftp is not installed"
command -v ssh-keygen >/dev/null || skip "ssh-keygen is not installed"
server=""
for s in /usr/lib/openssh/sftp-server /usr/libexec/sftp-server /usr/lib/ssh/sftp-server; do
  [[ -x $s ]] && server=$s && break
done
[[ -n $server ]] || skip "the sftp server program is not installed"

work=$(mktemp -d /tmp/sftp_beside.XXXXXX)
sshd_pid=""
made_privsep=""
cleanup() {
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  rm -f "$dir/sftp_put.bin" "$dir/sftp_get.bin"
  [[ -n $made_privsep ]] && rmdir "$made_privsep" 2>/dev/null || true
}
trap cleanup EXIT

# sshd run by root wants its privilege separation folder.
if [[ $(id -u) == 0 && ! -d /run/sshd ]]; then
  mkdir -m 0755 /run/sshd
  made_privsep=/run/sshd
fi

ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"
chmod 600 "$work/authorized_keys"

start_sshd() {
  local port=$1
  cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Subsystem sftp $server
EOF
  : >"$work/sshd.log"
  "$sshd_bin" -D -f "$work/sshd_config" -E "$work/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 100); do
    grep -q "Server listening" "$work/sshd.log" && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=""
  return 1
}

port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 30000))
  if start_sshd "$candidate"; then port=$candidate; break; fi
done
[[ -n $port ]] || skip "sshd did not start: $(tail -1 "$work/sshd.log")"

opts=(-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no
      -o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i "$work/user_key" -P "$port")
user=$(id -un)

timed() {  # timed BATCH-LINE: seconds of one sftp session running it
  local t0 t1
  t0=$(date +%s.%N)
  echo "$1" | sftp -q "${opts[@]}" -b - "$user@127.0.0.1" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}

echo "put $(timed "put \"$file\" \"$dir/sftp_put.bin\"")"
echo "get $(timed "get \"$dir/sftp_put.bin\" \"$dir/sftp_get.bin\"")"
cmp -s "$file" "$dir/sftp_get.bin" || { echo "sftp copy differs" >&2; exit 1; }
