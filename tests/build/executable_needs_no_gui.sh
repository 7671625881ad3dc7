#!/usr/bin/env bash
# The executable (what the crash reporter runs) needs no toolkit, web engine or HTTP library of
# the engine; only the GUI module it loads does. Usage: executable_needs_no_gui.sh EXE MODULE
set -euo pipefail
gui='libgtk|libgdk|libwebkit2gtk|libjavascriptcoregtk|libsoup'
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
if found=$(needed "$1" | grep -E "$gui"); then
    echo "$1 needs GUI libraries: $found" >&2
    exit 1
fi
# Nor does either link libcurl: platform/http opens it at first use, which keeps its 27
# libraries out of the global symbol scope that each of the module's look-ups searches first.
for object in "$1" "$2"; do
    if needed "$object" | grep -q '^libcurl'; then
        echo "$object links libcurl; platform/http opens it itself (curl_library.cpp)" >&2
        exit 1
    fi
done
# The check itself is sound: the module does need them.
needed "$2" | grep -qE 'libwebkit2gtk' || { echo "$2 needs no web engine: the check reads nothing" >&2; exit 1; }
echo "$1 needs: $(needed "$1" | tr '\n' ' ')"
