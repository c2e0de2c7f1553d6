#!/usr/bin/env bash
# Uploads a 64 MiB file to a local pyftpdlib server with build/bench/ftp_upload (Transmit)
# and with curl -T, in active and passive mode, and prints the times and their ratio.
#   bench/ftp_upload.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
set -euo pipefail
build=${1:?usage: ftp_upload.sh BUILD_DIR [SIZE_MIB] [ROUNDS]}
size_mib=${2:-64}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/ftp_upload
[ -x "$bin" ] || { echo "missing $bin (build the ftp_upload target)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/up" "$work/local"
file=$work/local/bench.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/../tests/ftp/ftp_server.py" --port "$port" --root "$work/root" --quiet \
    > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q READY "$work/server.log" 2>/dev/null && break
    sleep 0.1
done
grep -q READY "$work/server.log" || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

check() {
    cmp -s "$file" "$work/root/up/bench.bin" || { echo "uploaded file differs ($1)" >&2; exit 1; }
    rm -f "$work/root/up/bench.bin"
}

echo "file: ${size_mib} MiB, ${rounds} rounds each, median wall time (s)"
for mode in active passive; do
    ours=()
    theirs=()
    for _ in $(seq "$rounds"); do
        flag=()
        [ "$mode" = passive ] && flag=(--passive)
        t0=$(now)
        "$bin" --host 127.0.0.1 --port "$port" --user user --password secret --dir /up \
            --file "$file" "${flag[@]}" > "$work/ours.txt"
        t1=$(now)
        check "ftp_upload $mode"
        ours+=("$(elapsed "$t0" "$t1")")

        cflag=(--ftp-pasv)
        [ "$mode" = active ] && cflag=(-P 127.0.0.1)
        t0=$(now)
        curl -sS -T "$file" "${cflag[@]}" "ftp://user:secret@127.0.0.1:$port/up/"
        t1=$(now)
        check "curl $mode"
        theirs+=("$(elapsed "$t0" "$t1")")
    done
    o=$(printf '%s\n' "${ours[@]}" | median)
    c=$(printf '%s\n' "${theirs[@]}" | median)
    printf '%-8s ftp_upload %.3f  curl %.3f  ratio %.2f   (%s)\n' "$mode" "$o" "$c" \
        "$(echo "$o / $c" | bc -l)" "$(cat "$work/ours.txt")"
done
