#!/usr/bin/env bash
# Démarre le serveur d'analyse de Recorder Vantilmore en arrière-plan,
# s'il ne répond pas déjà. L'application lit seule le jeton qu'il laisse
# dans server/.recorder-token : rien à recopier.
set -u
here=$(cd "$(dirname "$0")" && pwd)
server="$here/server"
log="$server/serveur.log"
settings="$server/serveur.ini"

address=$(sed -n 's/^[[:space:]]*ecoute[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' "$settings" 2>/dev/null | tail -n 1)
address=${address:-127.0.0.1:8765}
port=${address##*:}
host=${address%:*}
case "$host" in 0.0.0.0 | "") host=127.0.0.1 ;; esac

# With a certificate in serveur.ini the server speaks HTTPS only.
scheme=http
if grep -Eq '^[[:space:]]*certificat[[:space:]]*=[[:space:]]*[^[:space:]]' "$settings" 2>/dev/null; then scheme=https; fi

# Any HTTP answer of /health counts (without the token it is a refusal, but an answer).
answers() {
  if [ "$scheme" = https ]; then
    if command -v curl >/dev/null 2>&1; then
      # -k: the team's certificate need not be trusted here, only answered through.
      local code
      code=$(curl -ks -o /dev/null -m 5 -w '%{http_code}' "https://$host:$port/health" 2>/dev/null)
      [ -n "$code" ] && [ "$code" != 000 ]
      return
    fi
    # Without curl, a port that takes connections is taken to be the server's.
    { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null || return 1
    exec 3<&- 3>&-
    return 0
  fi
  { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.0\r\nHost: %s\r\n\r\n' "$host" >&3
  local line=""
  IFS= read -r -t 5 line <&3
  exec 3<&- 3>&-
  [[ $line == HTTP/* ]]
}

if answers; then
  echo "Le serveur d'analyse répond déjà sur $scheme://$host:$port. Son journal : $log"
  exit 0
fi

setsid "$server/recorder-analysis-server" --config "$settings" >>"$log" 2>&1 </dev/null &
echo $! >"$server/serveur.pid"
for _ in $(seq 1 50); do
  if answers; then
    echo "Le serveur d'analyse a démarré sur $scheme://$host:$port. Son journal : $log"
    exit 0
  fi
  sleep 0.1
done
echo "Le serveur d'analyse n'a pas démarré. Regarde son journal : $log" >&2
exit 1
