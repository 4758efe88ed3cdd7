# A shell with a child of its own, which strace -f follows. (A background job, "/bin/true &",
# would open /dev/null for its input, and the memory devices have no driver yet.)
( /bin/true )
wait
