#!/usr/bin/env bash
# Creates a minimal valid local Korvane project and installation under DIR and
# prints the descriptor path. Used by the measurement scripts.
#
#   bench/make_installation.sh DIR
set -euo pipefail
dir=$(mkdir -p "$1" && cd "$1" && pwd -P)
project=$dir/project
inst=$project/deploy/local
mkdir -p "$project/.git" "$project/backend" "$project/frontend" "$project/harness" \
  "$project/tools" "$inst"
: >"$project/compose.yaml"
: >"$project/deploy/compose.local.yaml"
mkdir -m 0700 "$inst/auth"
umask 077
printf 'OPENAI_API_KEY=sk-bench-0123456789abcdef\n' >"$inst/secrets.env"
cat >"$inst/operator.env" <<ENV
KRV_AUTH_CONFIG_ROOT="$inst/auth"
KRV_SECRETS_FILE="$inst/secrets.env"
ENV
cat >"$inst/korvane-installation.yaml" <<YAML
schemaVersion: 2
profile: local
projectDirectory: $project
envFile: $inst/operator.env
authentication:
  configDirectory: $inst/auth
modelCatalog:
  defaults:
    interaction: openai/gpt-4.1-mini
  embedding:
    id: ollama/nomic-embed-text:v1.5
    dimensions: 768
  providers:
    openai:
      authentication:
        mode: secret_env
        apiKeyEnv: OPENAI_API_KEY
      session:
        mode: pi_builtin
      models:
        gpt-4.1-mini:
          session: {}
shell:
  mode: full
  defaultLocale: en
YAML
echo "$inst/korvane-installation.yaml"
