#!/bin/sh
# A "node" that knows the core image's scripts: the operator command (replies
# scriptable through /tmp/replies/VERB and /tmp/replies/VERB.exit, or in a
# volume through /data/replies; VERB.sleep holds seconds to wait before the
# reply), the authentication diagnostic, and "-e" with the maintenance-marker
# script.
marker=${KRV_MAINTENANCE_FILE:-/data/maintenance/state.json}
state() {
  if [ -f "$marker" ]; then active=true; else active=false; fi
  printf '{"active":%s,"admissions":0,"recoveryRequired":false}\n' "$active"
}
case "$1" in
  */operator-command.js)
    verb=$2
    for dir in /tmp/replies /data/replies; do
      [ -f "$dir/$verb.sleep" ] && sleep "$(cat "$dir/$verb.sleep")"
      if [ -f "$dir/$verb" ]; then
        cat "$dir/$verb"
        [ -f "$dir/$verb.exit" ] && exit "$(cat "$dir/$verb.exit")"
        exit 0
      fi
    done
    case "$verb" in
      maintenance-activate)
        mkdir -p "$(dirname "$marker")"
        echo '{"version":1,"active":true}' >"$marker"
        state ;;
      maintenance-deactivate) rm -f "$marker"; state ;;
      maintenance-status) state ;;
      session-inventory) echo '[]' ;;
      pi-test) echo '{"ready":true}' ;;
      workspace-pull | workspace-test) echo '{"ready":true,"status":"ok"}' ;;
      workspace-integrity)
        echo '{"ready":true,"state":"uninitialized","workspaces":0,"fingerprint":"sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}' ;;
      workflow-doctor) echo '{"ready":true,"workspaces":1}' ;;
      *) echo "unknown verb $verb" >&2; exit 2 ;;
    esac
    ;;
  */diagnostic-command.js)
    echo '{"ready":true,"mode":"local","checks":[{"level":"info","code":"auth_ready","message":"ready"}]}'
    ;;
  -e)
    case "$2" in
      *workspace-registry*)
        # The registry check: the active state must exist.
        [ -f /data/workspace-registry/state/active.json ]
        exit $?
        ;;
    esac
    [ -n "${KRV_MAINTENANCE_FILE:-}" ] || { echo "KRV_MAINTENANCE_FILE is required" >&2; exit 1; }
    mkdir -p "$(dirname "$marker")"
    echo '{"version":1,"active":true}' >"$marker"
    ;;
  *)
    echo "node stand-in: unsupported arguments: $*" >&2
    exit 2
    ;;
esac
