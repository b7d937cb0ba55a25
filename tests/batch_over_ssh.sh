#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs README.md's recipe for converting over SSH with GNU parallel against
# an SSH server that it starts itself on 127.0.0.1, on a free port, with
# host and user keys made in its temporary folder; the two machines of the
# recipe, build1 and build2, are both that server. Every page that comes
# back is compared with a conversion on this side, then the server is
# stopped. Exit 77 (skipped) when GNU parallel, the OpenSSH server or
# client, or rsync is not installed.
#   batch_over_ssh.sh XPSTORIES MAKE_ARCHIVE README
set -u
xpstories=$1
make_archive=$2
readme=$3
. "$(dirname "$0")/batch_lib.sh"

need_gnu_parallel
[ -x /usr/sbin/sshd ] || skip "the OpenSSH server is not installed (Debian package openssh-server)"
command -v ssh >/dev/null && command -v ssh-keygen >/dev/null ||
  skip "the OpenSSH client is not installed (Debian package openssh-client)"
command -v rsync >/dev/null || skip "rsync is not installed (Debian package rsync)"
# Run as root, sshd insists on this folder, which its service makes at boot.
[ "$(id -u)" -ne 0 ] || [ -d /run/sshd ] || skip "sshd run as root needs the folder /run/sshd (mkdir /run/sshd)"

make_temp
sshd_pid=
stop_services() {
  if [ -n "$sshd_pid" ]; then
    kill "$sshd_pid" 2>/dev/null
    wait "$sshd_pid" 2>/dev/null
    sshd_pid=
  fi
}

keys="$tmp/ssh"
mkdir "$keys" "$tmp/remote" "$tmp/remote-home"
ssh-keygen -q -t ed25519 -N '' -C 'batch test host' -f "$keys/host_key" &&
  ssh-keygen -q -t ed25519 -N '' -C 'batch test user' -f "$keys/user_key" &&
  cp "$keys/user_key.pub" "$keys/authorized_keys" || { echo "ssh-keygen failed"; exit 1; }
unset SSH_AUTH_SOCK

# When a check fails, the server's log and the client's verbose output,
# which the connections append to their own file, explain what happened
# to the connections: a refused or dropped one, a slow key exchange.
explain_failure() {
  echo "== sshd's log ($keys/sshd.log)"
  cat "$keys/sshd.log" 2>/dev/null
  if [ -s "$keys/ssh-client.log" ]; then
    echo "== the ssh client's verbose output ($(wc -l < "$keys/ssh-client.log") lines): its errors and warnings"
    grep -i -E 'error|fail|refused|denied|timed? ?out|closed|reset by|broken|disconnect|warning' "$keys/ssh-client.log" |
      grep -v -e 'seqnr' -e 'closed by remote host' -e 'inactive timeout' -e 'disconnected by user' | head -100
    echo "== ... and its last 150 lines"
    tail -n 150 "$keys/ssh-client.log"
  fi
}

# start_sshd PORT: starts the server on 127.0.0.1:PORT and waits until it
# listens; fails when it cannot bind or does not come up.
start_sshd() {
  cat > "$keys/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $1
HostKey $keys/host_key
PidFile $keys/sshd.pid
AuthorizedKeysFile $keys/authorized_keys
# The keys lie in a temporary folder, below the world-writable /tmp.
StrictModes no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# What a failure needs to explain itself: each connection's key exchange,
# authentication and session.
LogLevel VERBOSE
# The remote side finds the built xpstories, and writes nothing to the real home.
SetEnv "PATH=$PATH" "HOME=$tmp/remote-home"
EOF
  /usr/sbin/sshd -D -e -f "$keys/sshd_config" 2> "$keys/sshd.log" &
  sshd_pid=$!
  local i
  for i in $(seq 50); do
    grep -q "Server listening on 127.0.0.1 port $1" "$keys/sshd.log" && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_services
  return 1
}

port=
for attempt in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  if start_sshd "$candidate"; then
    port=$candidate
    break
  fi
done
if [ -z "$port" ]; then
  echo "sshd did not start:"
  cat "$keys/sshd.log"
  exit 1
fi
echo "[127.0.0.1]:$port $(cut -d' ' -f1,2 "$keys/host_key.pub")" > "$keys/known_hosts"
cat > "$keys/ssh_config" <<EOF
Host build1 build2
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $keys/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $keys/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 10
  # The quickest key exchange: the test makes a few hundred connections.
  KexAlgorithms curve25519-sha256
EOF
# -E: the client's verbose output goes to its log, not to parallel's output.
export PARALLEL_SSH="ssh -F $keys/ssh_config -v -E $keys/ssh-client.log"
check "ssh reaches the server" $PARALLEL_SSH build1 true

# The folder of 2023 from the archive: a failure, and names with spaces,
# accents and a quote.
generate_archive
mkdir -p "$tmp/work/archive" && cp -r "$tmp/generated/archive/2023" "$tmp/work/archive/" && cd "$tmp/work" || exit 1
grep '^archive/2023/' "$expected/failed.txt" > "$tmp/want-failed"
grep '^archive/2023/' "$expected/messages.txt" > "$tmp/want-messages"

run_recipe list
expected_commands docs.txt > "$tmp/commands"
# The one change to the recipe: the remote working folders lie in this
# test's folder rather than below the home folder that sshd starts in.
# Like "...", {#} gives each job a folder of its own. Each job's cleanup
# also removes the emptied folders above its own, which races with the
# next job's mkdir -p below them (README tells users what it does); the
# placeholder keeps the shared parent from ever being empty, so that this
# race cannot fail the test.
touch "$tmp/remote/.placeholder"
ssh_recipe=$(recipe ssh | sed "s|--workdir \.\.\.|--workdir $tmp/remote/{#}|")
check "the ssh recipe names its working folder" [ "$ssh_recipe" != "$(recipe ssh)" ]
bash -c "$ssh_recipe" 2> "$tmp/bar"
status=$?
check "parallel's status is the number of failed jobs ($status)" [ "$status" -eq "$(wc -l < "$tmp/want-failed")" ]
run_recipe outcome
run_recipe returned

check_joblog_entries jobs.log "$tmp/commands" 'build1|build2'
check "jobs.log has one entry per document" [ "$(wc -l < jobs.log)" -eq $(($(wc -l < docs.txt) + 1)) ]
check "both machines ran jobs" [ "$(tail -n +2 jobs.log | cut -f2 | sort -u | wc -l)" -eq 2 ]
check_last_statuses jobs.log "$tmp/want-failed"
same "failed.txt" failed.txt "$tmp/want-failed"
same "messages.txt" messages.txt "$tmp/want-messages"
check "every page came back (not-returned.txt is empty)" [ ! -s not-returned.txt ]
awk -F'\t' '$1 == "0" { print $2 }' outcome.txt > "$tmp/converted"
check_pages "$tmp/converted" -v4
check_no_pages failed.txt
check "the jobs came through this server" grep -q "Accepted publickey for $(id -un) from 127.0.0.1" "$keys/sshd.log"
check "nothing is left in the remote working folders" \
  [ -z "$(find "$tmp/remote" -mindepth 1 ! -name .placeholder 2>/dev/null)" ]

server=$sshd_pid
stop_services
check "the server has stopped" [ ! -d "/proc/$server" ]

echo "== jobs.log, its first entries and the last"
head -4 jobs.log
tail -1 jobs.log
finish
