# A shell that sends itself SIGUSR1 and handles it.
trap 'echo caught USR1' USR1
kill -USR1 $$
