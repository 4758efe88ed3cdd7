# A shell that starts a child in the background and waits for it (strace -f follows the child).
/bin/true &
wait
