#!/usr/bin/env bash
# scripts/keymanager start/status/stop against the built stand-in.
set -euo pipefail
script="$1"
export ORVO_KEYMANAGER_BIN="$2"
state="$(mktemp -d "${TMPDIR:-/tmp}/kmscript.XXXXXX")"
trap '"$script" stop "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT
export ORVO_HWADDRS="08:00:27:aa:bb:cc"
# A free port: bind 0 and let it go.
export KEYMANAGER_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"

fail() { echo "FAIL: $*" >&2; exit 1; }

"$script" status "$state" && fail "status before start should fail"
out="$("$script" start "$state")"
echo "$out"
grep -q "http://127.0.0.1:$KEYMANAGER_PORT/km/rest/dek" <<<"$out" || fail "start does not print the URL"
"$script" status "$state" || fail "status after start"
reply="$(curl -sf "http://127.0.0.1:$KEYMANAGER_PORT/km/rest/dek")"
grep -q '"result":true' <<<"$reply" || fail "unexpected reply $reply"
# A second start finds it running and leaves it alone.
"$script" start "$state" >/dev/null || fail "second start"
[ "$(stat -c %a "$state/dek")" = 600 ] || fail "state file mode"
"$script" stop "$state"
"$script" status "$state" && fail "status after stop should fail"
curl -sf "http://127.0.0.1:$KEYMANAGER_PORT/km/rest/dek" >/dev/null && fail "still answering"
echo ok
