#!/bin/sh
# gdb.sh BOARD ELF: gdb-multiarch drives the model through the remote stub: a breakpoint at
# main, a register and memory read, a single step, then the run finishes with the program's
# exit status. Without gdb-multiarch it exits 77, which CTest reports as skipped (not passed).
board=$1 elf=$2
command -v gdb-multiarch >/dev/null || { echo "gdb-multiarch not installed: skipped"; exit 77; }
port=$(( 20000 + $$ % 20000 ))
log=${TMPDIR:-/tmp}/vxb-gdb.$$
"$board" --gdb $port --max-time 30 "$elf" > "$log.board" 2>&1 </dev/null &
pid=$!
# Connect once the stub listens (it says so), however long a loaded machine takes to get there;
# host time only stops a wedged run (VOREX_HOST_TIME_SCALE stretches it).
scale=${VOREX_HOST_TIME_SCALE:-1}
tries=0
until grep -q "waiting for gdb" "$log.board" 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -gt $((6000 * scale)) ] || ! kill -0 $pid 2>/dev/null; then
    echo "the model never listened for gdb"; cat "$log.board"; kill $pid 2>/dev/null; exit 1
  fi
  sleep 0.1
done
out=$(timeout $((600 * scale)) gdb-multiarch </dev/null -nx -batch -ex "set confirm off" -ex "file $elf" \
  -ex "target remote :$port" -ex "break main" -ex "continue" -ex "print/x \$pc" \
  -ex "print/x bm_fw.seal" -ex "stepi" -ex "print/x \$pc" -ex "delete" -ex "continue" 2>&1)
wait $pid
rc=$?
printf '%s\n' "$out" | tail -12
cat "$log.board"
rm -f "$log".*
main=$(printf '%s\n' "$out" | grep -c "Breakpoint 1, main")
seal=$(printf '%s\n' "$out" | grep -c "0x51424c31")
exited=$(printf '%s\n' "$out" | grep -c "exited normally")
[ "$main" -ge 1 ] && [ "$seal" -ge 1 ] && [ "$exited" -ge 1 ] && [ "$rc" = 0 ]
