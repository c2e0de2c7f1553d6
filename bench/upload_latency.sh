#!/usr/bin/env bash
# The upload as a user waits for it, against a distant server: a local pyftpdlib server of the
# test fixtures that delays every reply, every new connection and every TLS handshake's answer
# by DELAY_MS. `build/imglift --upload` of a ~200 KB picture beside `curl -T` (plain) and
# `curl --ssl-reqd -T` (TLS), in the same run; prints the median wall times, their ratio and
# the round trips (the server's delays) each made.
#   bench/upload_latency.sh BUILD_DIR [DELAY_MS] [ROUNDS]
set -euo pipefail
build=${1:?usage: upload_latency.sh BUILD_DIR [DELAY_MS] [ROUNDS]}
delay_ms=${2:-50}
rounds=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/imglift
[ -x "$bin" ] || { echo "missing $bin (build the imglift target)" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root/up" "$work/tls" "$work/home"

# A test CA and a server certificate for 127.0.0.1, trusted by both clients.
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

# A picture that stays about 200 KB once scaled to 1024x768 and encoded at quality 90.
convert -size 1024x768 plasma:fractal -attenuate 0.3 +noise Gaussian "$work/picture.bmp"

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
/usr/bin/python3 "$here/../tests/ftp/ftp_server.py" --port "$port" --root "$work/root" --quiet \
    --tls-cert "$work/tls/srv.pem" --tls-key "$work/tls/srv.key" --delay-ms "$delay_ms" \
    > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q READY "$work/server.log" 2>/dev/null && break
    sleep 0.1
done
grep -q READY "$work/server.log" || { echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

# The settings as the window stores them; the password scrambled as it does.
settings() {
    local password
    password=$(/usr/bin/python3 - <<'PY'
key = sum(map(ord, "mirobask")) // (len("mirobask") - 1)
out = []
for i, c in enumerate("secret", 1):
    m = (ord(c) + key + 11 * i) % 255
    out.append(m if m > 0 else m + 255)
print(",".join("%02x" % b for b in out + [0]))
PY
)
    cat > "$work/home/HKCU.reg" <<REG
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Velmoran\\ImgLift]
"Reset"="0"
"Host"="127.0.0.1"
"Port"="$port"
"User"="user"
"Password"=hex(1):$password
"Directory"="/up"
"Passive"="1"
"Security"="$1"
"MaxWidth"="1024"
"MaxHeight"="768"
"Quality"="90"
"ConstrainPorportions"="1"
REG
    chmod 0600 "$work/home/HKCU.reg"
}

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
delays() { grep -c '^DELAY' "$work/server.log" || true; }

# Runs a command, checks the upload, prints "seconds round-trips".
timed() {
    local name=$1 before t0 t1
    shift
    rm -f "$work/root/up/$name"
    before=$(delays)
    t0=$(now)
    "$@" > "$work/run.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
    t1=$(now)
    [ -s "$work/root/up/$name" ] || { echo "nothing stored by: $*" >&2; exit 1; }
    echo "$(echo "$t1 - $t0" | bc -l) $(($(delays) - before))"
}

ours() {
    HOME=$work/home IMGLIFT_REGISTRY=$work/home/HKCU.reg QT_QPA_PLATFORM=offscreen \
        "$bin" --upload "$work/picture.bmp" --name bench.jpg
}

echo "delay ${delay_ms} ms per reply, connection and TLS handshake; ${rounds} rounds; median wall time (s)"
for tls in plain tls; do
    settings "$([ "$tls" = tls ] && echo 2 || echo 0)"
    cflag=()
    [ "$tls" = tls ] && cflag=(--ssl-reqd --cacert "$work/tls/ca.pem")
    o_times=() c_times=() o_trips=0 c_trips=0
    for _ in $(seq "$rounds"); do
        read -r t n < <(timed bench.jpg ours)
        o_times+=("$t") o_trips=$n
        # curl sends the picture imglift stored, so both move the same bytes.
        cp "$work/root/up/bench.jpg" "$work/bench.jpg"
        read -r t n < <(timed bench.jpg curl -sS -T "$work/bench.jpg" "${cflag[@]}" \
            "ftp://user:secret@127.0.0.1:$port/up/")
        c_times+=("$t") c_trips=$n
    done
    o=$(printf '%s\n' "${o_times[@]}" | median)
    c=$(printf '%s\n' "${c_times[@]}" | median)
    printf '%-5s imglift %.3f s (%d round trips)  curl %.3f s (%d round trips)  ratio %.2f  (%d KB)\n' \
        "$tls" "$o" "$o_trips" "$c" "$c_trips" "$(echo "$o / $c" | bc -l)" \
        "$(( $(stat -c %s "$work/bench.jpg") / 1000 ))"
done
