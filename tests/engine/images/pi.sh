#!/bin/sh
# The Pi runtime's version, as the image was built with it.
case "$1" in
  --version) echo "${PI_VERSION:-0.9.1}" ;;
  *) echo "pi stand-in: unsupported arguments: $*" >&2; exit 2 ;;
esac
