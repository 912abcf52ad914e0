#!/bin/sh
# The stand-in service roles. Long-running roles serve HTTP on STANDIN_PORT
# (default 8787) with /health; their healthcheck is "/standin/role health",
# which follows STANDIN_HEALTH (pass, fail) unless the file /tmp/health holds
# one of those words (a test changes it with docker exec).
role=${1:-idle}
case "$role" in
  core | frontend | qdrant | embedding | catalog-db | idle)
    mkdir -p /tmp/www
    echo ok >/tmp/www/health
    echo ok >/tmp/www/index.html
    if [ "$role" = core ]; then
      mkdir -p "$(dirname "${KRV_MAINTENANCE_FILE:-/data/maintenance/state.json}")" /data/workspace-registry/state
      mkdir -p /home/korv/.pi/agent
      [ -f /home/korv/.pi/agent/auth.json ] || echo '{}' >/home/korv/.pi/agent/auth.json
      [ -f /data/workspace-registry/state/active.json ] ||
        echo '{"head":"0123456789abcdef0123456789abcdef01234567","revisions":[]}' >/data/workspace-registry/state/active.json
    fi
    trap 'exit 0' TERM INT
    httpd -f -p "${STANDIN_PORT:-8787}" -h /tmp/www &
    wait
    ;;
  health)
    mode=${STANDIN_HEALTH:-pass}
    [ -f /tmp/health ] && mode=$(cat /tmp/health)
    [ "$mode" = pass ] || exit 1
    wget -q -O /dev/null "http://127.0.0.1:${STANDIN_PORT:-8787}/health"
    ;;
  oneshot)
    # The one-time initialisers and migrators: print, wait a moment, end.
    echo "${STANDIN_MESSAGE:-done}"
    sleep "${STANDIN_SLEEP:-0}"
    exit "${STANDIN_EXIT:-0}"
    ;;
  session-migrate)
    echo '{"applied":["0001-sessions"],"drifted":[],"pending":[]}'
    ;;
  workspace-maintenance)
    # One JSON request envelope on standard input (the verb is the argument),
    # one JSON result on standard output.
    request=$(cat)
    id=$(echo "$request" | sed -n 's/.*"workspaceId":"\([^"]*\)".*/\1/p')
    if [ -f /standin/replies/workspace-maintenance ]; then cat /standin/replies/workspace-maintenance; exit 0; fi
    printf '{"schemaVersion":1,"status":"succeeded","code":"ok","workspaceId":"%s",' "$id"
    printf '"workspaceRevision":"%s","descriptorBlob":"sha256:%s",' \
      0123456789abcdef0123456789abcdef01234567 \
      0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef
    printf '"operation":"%s","completedStages":[]}\n' "${2:-unknown}"
    ;;
  *)
    echo "unknown stand-in role $role" >&2
    exit 2
    ;;
esac
