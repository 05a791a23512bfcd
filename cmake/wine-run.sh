#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a Windows program under wine, non-interactively, in a prefix of its own
# inside the build tree. Usage: wine-run.sh program.exe [arguments...]
set -eu

program=$1
shift

if [ -z "${WINEPREFIX:-}" ]; then
    # The prefix lives beside CMakeCache.txt of the build tree holding the program.
    dir=$(cd "$(dirname "$program")" && pwd)
    while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do
        dir=$(dirname "$dir")
    done
    [ "$dir" = / ] && dir=${TMPDIR:-/tmp}/quorhttp-wine
    WINEPREFIX=$dir/wineprefix
fi
export WINEPREFIX
export WINEARCH=win64
export WINEDEBUG=-all
# No prompts to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES='mscoree=;mshtml='
unset DISPLAY WAYLAND_DISPLAY

# ctest starts many programs at once; the first one sets the prefix up while the
# others wait on the lock.
if [ ! -f "$WINEPREFIX/.initialised" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [ ! -f "$WINEPREFIX/.initialised" ]; then
            wineboot -i </dev/null >/dev/null 2>&1
            wineserver -w </dev/null >/dev/null 2>&1 || true
            touch "$WINEPREFIX/.initialised"
        fi
    ) 9>"$WINEPREFIX.lock"
fi

exec wine "$program" "$@" </dev/null
