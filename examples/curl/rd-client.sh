#!/bin/bash
# RD API client with curl: discovery, DEVICEINFO, one CAPTURE.
#
#   bash rd-client.sh [http|https] [CA file]
#
# For https curl verifies the service's certificate against the CA file (by default the one the
# service installs; without --cacert curl uses the system store, where the service's package
# installs the same CA).
set -u
scheme=${1:-http}
ca=${2:-/opt/VELM_L1_RD_Service/velm_localhost_ca.crt}
pid_options='<PidOptions ver="1.0"><Opts fCount="1" fType="2" iCount="0" pCount="0" format="0" pidVer="2.0" timeout="10000" posh="UNKNOWN" env="P" /></PidOptions>'

rd() {  # method url timeout-seconds [body]
    local args=(-sS --fail --connect-timeout 2 --max-time "$3" -X "$1")
    [ "$scheme" = https ] && args+=(--cacert "$ca")
    [ $# -ge 4 ] && args+=(-H 'Content-Type: text/xml' --data-binary "$4")
    curl "${args[@]}" "$2"
}

attr() {  # name: the first value of that attribute in the document on stdin
    grep -o "[ <]$1=\"[^\"]*\"" | head -n 1 | cut -d '"' -f 2
}

base=''
for port in $(seq 11100 11120) 11200; do
    doc=$(rd RDSERVICE "$scheme://127.0.0.1:$port/rd" 5 2>/dev/null) || continue
    [[ $doc == '<RDService'* ]] || continue  # the empty answer of a busy service, or not this service
    status=$(attr status <<<"$doc")
    echo "RDSERVICE $scheme://127.0.0.1:$port $status"
    [ -z "$base" ] && [ "$status" = READY ] && base=$scheme://127.0.0.1:$port
done
if [ -z "$base" ]; then
    echo "no ready RD service found" >&2
    exit 2
fi

info=$(rd DEVICEINFO "$base/rd/info" 30) || exit 1
srno=$(grep -o '<Param name="srno" value="[^"]*"' <<<"$info" | cut -d '"' -f 4)
echo "DEVICEINFO mi=\"$(attr mi <<<"$info")\" srno=\"$srno\" error=\"$(attr error <<<"$info")\""

pid=$(rd CAPTURE "$base/rd/capture" 40 "$pid_options") || exit 1
code=$(attr errCode <<<"$pid")
data=$(grep -o '<Data[^>]*>[^<]*</Data>' <<<"$pid" | sed 's/<[^>]*>//g')
echo "CAPTURE errCode=$code errInfo=\"$(attr errInfo <<<"$pid")\" Data=${#data}"
[ "$code" = 0 ]
