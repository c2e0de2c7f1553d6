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

. "$here/common.sh"
bench_workdir
mkdir -p "$work/root/up" "$work/local" "$work/tls"
file=$work/local/bench.bin
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$file"

bench_ca "$work/tls"

bench_ftp_server "$work/root" --tls-cert "$work/tls/srv.pem" --tls-key "$work/tls/srv.key" \
    --tls-reuse-required

elapsed() { echo "$2 - $1" | bc -l; }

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
            t0=$(bench_now)
            "$bin" --host 127.0.0.1 --port "$port" --user user --password secret --dir /up \
                --file "$file" "${flag[@]}" > "$work/ours.txt"
            t1=$(bench_now)
            check "ftp_upload $tls $mode"
            ours+=("$(elapsed "$t0" "$t1")")

            [ "$tls" = tls ] && [ "$mode" = active ] && continue
            cflag=(--ftp-pasv)
            [ "$mode" = active ] && cflag=(-P 127.0.0.1)
            [ "$tls" = tls ] && cflag+=(--ssl-reqd --cacert "$work/tls/ca.pem")
            t0=$(bench_now)
            curl -sS -T "$file" "${cflag[@]}" "ftp://user:secret@127.0.0.1:$port/up/"
            t1=$(bench_now)
            check "curl $tls $mode"
            theirs+=("$(elapsed "$t0" "$t1")")
        done
        o=$(printf '%s\n' "${ours[@]}" | bench_median)
        if [ ${#theirs[@]} -gt 0 ]; then
            c=$(printf '%s\n' "${theirs[@]}" | bench_median)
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
