#!/bin/sh
# Runs a command on the X11 platform on a virtual display of its own:
#   run-on-xvfb.sh COMMAND [ARGS...]
# Xvfb picks a free display number itself and tells it, so runs side by side
# never meet; the display goes away with the command.
set -eu
dir=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n 1 "$dir/display" 2>/dev/null || true)
if [ -z "$display" ]; then
  echo "run-on-xvfb: the virtual display did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
unset WAYLAND_DISPLAY
DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
