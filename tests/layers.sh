#!/bin/sh
# The daemon's folders are floors: log/ and config/ at the ground, proc/ and
# watchdog/ on them, daemon/ on top. A file may include from its own folder
# and the floors below it, never from a floor above.
# Usage: tests/layers.sh [SOURCE_DIR]
cd "${1:-$(dirname "$0")/..}" || exit 2
floor() {
    case $1 in
    log | config) echo 0 ;;
    proc | watchdog) echo 1 ;;
    daemon) echo 2 ;;
    *) echo -1 ;;
    esac
}
bad=0
for dir in log config proc watchdog daemon; do
    mine=$(floor "$dir")
    for file in "$dir"/*.hpp "$dir"/*.cpp; do
        [ -f "$file" ] || continue
        for inc in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
            room=${inc%%/*}
            [ "$room" != "$inc" ] || continue   # same folder, by bare name
            theirs=$(floor "$room")
            if [ "$theirs" -lt 0 ] || { [ "$room" != "$dir" ] && [ "$theirs" -ge "$mine" ]; }; then
                echo "$file includes $inc: $room/ is not below $dir/"
                bad=1
            fi
        done
    done
done
[ $bad -eq 0 ] && echo "layers: every include points to its own folder or a floor below"
exit $bad
