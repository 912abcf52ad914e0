#!/bin/sh
# Debian's static busybox wget crashes with -T (its timeout): drop it.
args=
skip=0
for arg in "$@"; do
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$arg" in -T) skip=1; continue ;; esac
  args="$args '$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
done
eval "exec /bin/wget $args"
