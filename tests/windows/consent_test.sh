#!/usr/bin/env bash
# Shows the consent box under wine, answers it with one key and checks the answer.
# usage: consent_test.sh WINE TEST_EXE KEY yes|no
set -u
wine=$1 exe=$2 key=$3 expected=$4
case "$expected" in yes) want=10 ;; *) want=11 ;; esac

"$wine" "$exe" consent_box &
pid=$!
# The box is answered once it is mapped and has the focus; a window found before it is viewable
# refuses the focus, so look again.
answered=""
for _ in $(seq 1 600); do
  box=$(xdotool search --onlyvisible --name '^Veloran$' 2>/dev/null | head -n1)
  if [ -n "$box" ] && xdotool windowfocus --sync "$box" 2>/dev/null && xdotool key "$key"; then
    answered=yes
    break
  fi
  sleep 0.1
done
if [ -z "$answered" ]; then
  echo "no consent box could be answered"
  kill "$pid"
  exit 1
fi

for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the box did not close on $key"
  kill "$pid"
  exit 1
fi
wait "$pid"
code=$?
if [ "$code" -ne "$want" ]; then
  echo "exit code $code after $key, expected $want ($expected)"
  exit 1
fi
echo "$key answered $expected"
