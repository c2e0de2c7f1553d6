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

. "$here/common.sh"
bench_workdir
mkdir -p "$work/root/up" "$work/tls" "$work/home"

bench_ca "$work/tls"

# A picture that stays about 200 KB once scaled to 1024x768 and encoded at quality 90.
convert -size 1024x768 plasma:fractal -attenuate 0.3 +noise Gaussian "$work/picture.bmp"

bench_ftp_server "$work/root" --tls-cert "$work/tls/srv.pem" --tls-key "$work/tls/srv.key" \
    --delay-ms "$delay_ms"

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

delays() { grep -c '^DELAY' "$work/server.log" || true; }

# Runs a command, checks the upload, prints "seconds round-trips".
timed() {
    local name=$1 before t0 t1
    shift
    rm -f "$work/root/up/$name"
    before=$(delays)
    t0=$(bench_now)
    "$@" > "$work/run.log" 2>&1 || { echo "failed: $*" >&2; cat "$work/run.log" >&2; exit 1; }
    t1=$(bench_now)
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
    o=$(printf '%s\n' "${o_times[@]}" | bench_median)
    c=$(printf '%s\n' "${c_times[@]}" | bench_median)
    printf '%-5s imglift %.3f s (%d round trips)  curl %.3f s (%d round trips)  ratio %.2f  (%d KB)\n' \
        "$tls" "$o" "$o_trips" "$c" "$c_trips" "$(echo "$o / $c" | bc -l)" \
        "$(( $(stat -c %s "$work/bench.jpg") / 1000 ))"
done
