#!/bin/sh
# "curl -fsS URL" through busybox wget.
url=
for arg in "$@"; do case "$arg" in -*) ;; *) url=$arg ;; esac; done
exec /bin/wget -q -O - "$url"
