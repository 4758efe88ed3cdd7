# busybox flock serialising shells on one file, and /proc/locks listing the holder and a waiter.
# Run by the user harness (/bin/sh FILE); each check prints a line the harness expects.
bb=busybox
$bb mount -t proc proc /proc 2>/dev/null
$bb flock /tmp/lockfile -c "$bb sleep 2" &
holder=$!
$bb sleep 1
$bb flock -n /tmp/lockfile true
echo "flock -n on a held lock: $?"
start=$($bb date +%s)
$bb flock /tmp/lockfile true &
waiter=$!
$bb sleep 0.5
$bb grep -q "^[0-9]*: FLOCK  ADVISORY  WRITE $holder " /proc/locks && echo "holder listed"
$bb grep -q "^[0-9]*: -> FLOCK  ADVISORY  WRITE $waiter " /proc/locks && echo "waiter listed"
$bb cat /proc/locks
wait $waiter && echo "second flock got the lock"
end=$($bb date +%s)
[ $((end - start)) -ge 1 ] && echo "the waiter waited for the holder"
wait
