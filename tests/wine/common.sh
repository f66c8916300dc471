# Helpers of the end-to-end tests under Wine (sourced by bash scripts).
# Every wait is bounded; a process that outlives its bound is ended by its
# pid, and only processes started here are ever signalled.

work=$(mktemp -d "${TMPDIR:-/tmp}/pulse-wine.XXXXXX")
started_pids=""
cleanup() {
  for pid in $started_pids; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# start DIR NAME PROGRAM ARGS...: runs PROGRAM (through Wine for an .exe) in
# DIR with stdout in DIR/NAME.out; sets $last_pid.
start() {
  local dir=$1 name=$2
  shift 2
  mkdir -p "$dir"
  case $1 in
    *.exe) (cd "$dir" && exec "$PULSE_WINE" "$@" >"$name.out" 2>"$name.err") & ;;
    *) (cd "$dir" && exec "$@" >"$name.out" 2>"$name.err") & ;;
  esac
  last_pid=$!
  started_pids="$started_pids $last_pid"
}

# finish PID SECONDS: waits for PID at most SECONDS, then sets $status to its
# exit status. Running longer is a failure of the test.
finish() {
  local pid=$1 limit=$(($2 * 10)) n=0
  while kill -0 "$pid" 2>/dev/null; do
    n=$((n + 1))
    if [ "$n" -gt "$limit" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      fail "process $pid still running after $2 s"
    fi
    sleep 0.1
  done
  status=0
  wait "$pid" || status=$?
}

# await SECONDS WHAT CMD...: until CMD succeeds, tried every 0.1 s; fails
# with WHAT once SECONDS have passed.
await() {
  local limit=$(($1 * 10)) what=$2 n=0
  shift 2
  until "$@"; do
    n=$((n + 1))
    [ "$n" -le "$limit" ] || fail "$what"
    sleep 0.1
  done
}

port_bound() { [ -n "$(ss -Hlun "sport = :$1")" ]; }
port_drained() { ss -Hlun "sport = :$1" | awk '$2 != 0 { exit 1 }'; }
file_holds() { grep -qF "$2" "$1" 2>/dev/null; }

# await_port PORT SECONDS: until a UDP socket is bound to PORT.
await_port() { await "$2" "nothing bound port $1 within $2 s" port_bound "$1"; }

# await_drained PORT SECONDS: until the socket on PORT has taken every
# queued datagram.
await_drained() { await "$2" "datagrams still queued on port $1 after $2 s" port_drained "$1"; }

# await_text FILE TEXT SECONDS: until FILE contains TEXT.
await_text() { await "$3" "'$2' not in $1 within $3 s" file_holds "$1" "$2"; }

# datagram PORT TEXT: sends TEXT (printf escapes) as one datagram to the
# loopback address.
datagram() {
  printf "$2" | dd bs=8192 count=1 iflag=fullblock status=none >"/dev/udp/127.0.0.1/$1"
}

# The record with the values that differ from run to run masked: the time
# text (only when it has ctime's form), each delay, the elapsed value.
masked() {
  sed -e 's/^Beginning Time: [A-Z][a-z][a-z] [A-Z][a-z][a-z] [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]\{4\}\r$/Beginning Time: T\r/' \
      -e '/^Delay [Tt]imes: /s/[0-9][0-9]* /9 /g' \
      -e 's/^Elapsed Time: [0-9][0-9]* ms/Elapsed Time: 9 ms/' "$1"
}

# expect_record FILE EXPECTED: the masked FILE equals EXPECTED (printf
# escapes) byte for byte.
expect_record() {
  printf "$2" >"$work/expected"
  masked "$1" >"$work/actual"
  if ! cmp -s "$work/expected" "$work/actual"; then
    echo "expected:" >&2; od -c "$work/expected" >&2
    echo "actual:" >&2; od -c "$1" >&2
    fail "$1 differs from the expected record"
  fi
}

# expect_output FILE EXPECTED: FILE holds exactly EXPECTED (printf escapes).
expect_output() {
  printf "$2" >"$work/expected"
  cmp -s "$work/expected" "$1" || { od -c "$1" >&2; fail "unexpected console output in $1"; }
}
