#!/usr/bin/env bash
# Uploads a 64 MiB file to one local pyftpdlib server with build/bench/ftp_upload (Transmit)
# and with curl -T, in plain FTP and over TLS (AUTH TLS; curl --ssl-reqd with the test CA),
# in active and passive mode, and prints the median times and their ratio.
#   bench/ftp_upload.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
# curl 7.88 cannot make an active data connection over TLS; that row is compared with curl's
# passive TLS time.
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
mkdir -p "$work/root/up" "$work/local" "$work/tls"
file=$work/local/bench.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"

# A test CA and a server certificate for 127.0.0.1 and localhost.
(
    cd "$work/tls"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2)
    openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -subj "/CN=Bench CA" 2>/dev/null
    openssl req "${ec[@]}" -keyout srv.key -out srv.csr -subj "/CN=localhost" 2>/dev/null
    echo "subjectAltName=DNS:localhost,IP:127.0.0.1" > srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile srv.ext -out srv.pem 2>/dev/null
)
export SSL_CERT_FILE=$work/tls/ca.pem

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/../tests/ftp/ftp_server.py" --port "$port" --root "$work/root" --quiet \
    --tls-cert "$work/tls/srv.pem" --tls-key "$work/tls/srv.key" --tls-reuse-required \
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

declare -A curl_time
echo "file: ${size_mib} MiB, ${rounds} rounds each, median wall time (s)"
for tls in plain tls; do
    for mode in passive active; do
        ours=()
        theirs=()
        for _ in $(seq "$rounds"); do
            flag=()
            [ "$mode" = passive ] && flag+=(--passive)
            [ "$tls" = tls ] && flag+=(--security 2)
            t0=$(now)
            "$bin" --host 127.0.0.1 --port "$port" --user user --password secret --dir /up \
                --file "$file" "${flag[@]}" > "$work/ours.txt"
            t1=$(now)
            check "ftp_upload $tls $mode"
            ours+=("$(elapsed "$t0" "$t1")")

            [ "$tls" = tls ] && [ "$mode" = active ] && continue
            cflag=(--ftp-pasv)
            [ "$mode" = active ] && cflag=(-P 127.0.0.1)
            [ "$tls" = tls ] && cflag+=(--ssl-reqd --cacert "$work/tls/ca.pem")
            t0=$(now)
            curl -sS -T "$file" "${cflag[@]}" "ftp://user:secret@127.0.0.1:$port/up/"
            t1=$(now)
            check "curl $tls $mode"
            theirs+=("$(elapsed "$t0" "$t1")")
        done
        o=$(printf '%s\n' "${ours[@]}" | median)
        if [ ${#theirs[@]} -gt 0 ]; then
            c=$(printf '%s\n' "${theirs[@]}" | median)
            curl_time[$tls]=$c
            note=""
        else
            c=${curl_time[$tls]}
            note=" (curl: passive)"
        fi
        printf '%-5s %-8s ftp_upload %.3f  curl %.3f  ratio %.2f%s   (%s)\n' "$tls" "$mode" \
            "$o" "$c" "$(echo "$o / $c" | bc -l)" "$note" "$(cat "$work/ours.txt")"
    done
done
