#!/usr/bin/env bash
# Smoke run of the Windows launcher under wine, for machines where wine64 is
# installed (it is not part of what CI installs). Builds win_launcher.exe and
# a stand-in streamlit.exe with MinGW, installs the launcher in a folder whose
# path holds blanks, and checks: the ten arguments with the quoted page-script
# path, the working folder, the overwritten variables, the status passed
# through, and status 1 without a framework on PATH.
# Exit status: 0 passed, 1 failed, 77 skipped (no wine or no MinGW).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)

WINE=${WINE:-$(command -v wine64 || command -v wine || true)}
# Debian's wine64 package keeps the loader out of PATH.
if [ -z "$WINE" ] && [ -x /usr/lib/wine/wine64 ]; then WINE=/usr/lib/wine/wine64; fi
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if [ -z "$WINE" ]; then echo "wine_smoke: wine64 is not installed; skipped"; exit 77; fi
if ! command -v "$CXX" >/dev/null; then echo "wine_smoke: $CXX is not installed; skipped"; exit 77; fi

work=$(realpath "$(mktemp -d)")
trap 'rm -rf "$work"' EXIT
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
app="$work/Tone well/app dir"
bin="$work/framework bin"
hostbin="$work/host bin"
mkdir -p "$app" "$bin" "$hostbin" "$work/elsewhere"

flags=(-std=c++20 -municode -Wall -Wextra -Werror -static -O2)
"$CXX" "${flags[@]}" "$root/apps/win_launcher/win_launcher.cpp" "$root/apps/win_launcher/platform_windows.cpp" \
  -o "$app/win_launcher.exe" -lshell32 -lole32 || exit 1
"$CXX" "${flags[@]}" "$here/standin_streamlit.cpp" -o "$bin/streamlit.exe" || exit 1

# wine hands a browser request to the host's opener: a stub that only records it.
cat > "$hostbin/xdg-open" <<STUB
#!/bin/sh
echo "\$@" > "$work/browser.log"
STUB
chmod +x "$hostbin/xdg-open"

# A host path as wine's Z: drive shows it.
zpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
log="$work/framework.log"

failures=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
field() { grep -m1 "^$1=" "$log" | cut -d= -f2- | tr -d '\r'; }

"$WINE" wineboot --init >/dev/null 2>&1

launch() {  # launch STATUS-MODE WINEPATH-VALUE
  rm -f "$log"
  (cd "$work/elsewhere" &&
   PATH="$hostbin:$PATH" WINEPATH="$2" LAUNCHER_TEST_LOG="$(zpath "$log")" STANDIN_MODE="$1" \
   MPLBACKEND=TkAgg STREAMLIT_SERVER_FILE_WATCHER_TYPE=auto STREAMLIT_CONFIG_DIR='C:\elsewhere' \
   "$WINE" "$app/win_launcher.exe" --server.port=9999 "extra argument" >"$work/out" 2>"$work/err")
}

launch status:3 "$(zpath "$bin")"
check "status passed through" 3 "$?"
base=$(zpath "$app")
check "argument count" 10 "$(field argc)"
i=0
for expected in streamlit run "$base\\app.py" --server.address=localhost --server.port=8501 \
    --server.headless=true --server.runOnSave=false --server.fileWatcherType=none \
    --browser.gatherUsageStats=false --global.developmentMode=false; do
  check "argument $i" "$expected" "$(field "arg$i")"
  i=$((i + 1))
done
check "working folder" "$base" "$(field cwd)"
check "MPLBACKEND" Agg "$(field MPLBACKEND)"
check "STREAMLIT_GLOBAL_DEVELOPMENT_MODE" false "$(field STREAMLIT_GLOBAL_DEVELOPMENT_MODE)"
check "STREAMLIT_CONFIG_DIR" "$base\\.streamlit" "$(field STREAMLIT_CONFIG_DIR)"
check "STREAMLIT_SERVER_RUN_ON_SAVE" false "$(field STREAMLIT_SERVER_RUN_ON_SAVE)"
check "STREAMLIT_SERVER_FILE_WATCHER_TYPE" none "$(field STREAMLIT_SERVER_FILE_WATCHER_TYPE)"
check "STREAMLIT_BROWSER_GATHER_USAGE_STATS" false "$(field STREAMLIT_BROWSER_GATHER_USAGE_STATS)"

launch status:0 "$(zpath "$bin")"
check "status 0" 0 "$?"

launch port-busy "$(zpath "$bin")"
check "port in use: status" 1 "$?"
check "port in use: message" "Port 8501 is already in use" "$(tr -d '\r' < "$work/err")"

launch status:0 ""
check "no framework: status" 1 "$?"
check "no framework: framework not run" "" "$(test -f "$log" && echo ran)"
check "no framework: message" 'win_launcher: the "streamlit" command was not found on PATH' \
  "$(tr -d '\r' < "$work/err")"

"$WINE" wineserver -k >/dev/null 2>&1 || true
if [ "$failures" -ne 0 ]; then echo "wine_smoke: $failures check(s) failed"; exit 1; fi
echo "wine_smoke: passed"
