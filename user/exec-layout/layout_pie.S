# A position-independent program that needs no loader and no C library: it prints where it was
# loaded (the page of its ELF header, found through AT_PHDR) and its initial stack pointer as
#   "base=XXXXXXXX sp=XXXXXXXX\n"
# and exits 0; it exits 2 when AT_PHDR is missing or does not lead to its own ELF header.
  .set noreorder
  .text
  .globl __start
  .ent __start
__start:
  move  $s0, $sp
  lw    $t0, 0($sp)           # argc
  sll   $t0, $t0, 2
  addu  $t1, $sp, $t0
  addiu $t1, $t1, 8           # past argc, the argument pointers and their null word
1:
  lw    $t2, 0($t1)           # the environment pointers up to their null word
  bnez  $t2, 1b
  addiu $t1, $t1, 4
2:
  lw    $t2, 0($t1)           # the auxiliary vector: (type, value) pairs
  beqz  $t2, fail
  li    $t3, 3                # AT_PHDR
  beq   $t2, $t3, 3f
  nop
  b     2b
  addiu $t1, $t1, 8
3:
  lw    $t6, 4($t1)           # AT_PHDR: the table lies in the header's page
  srl   $s1, $t6, 12
  sll   $s1, $s1, 12
  lw    $t4, 0($s1)
  li    $t5, 0x464c457f       # "\177ELF"
  bne   $t4, $t5, fail
  nop
  lw    $t4, 28($s1)          # e_phoff
  addu  $t5, $s1, $t4
  bne   $t5, $t6, fail
  nop

  addiu $sp, $sp, -32
  move  $s2, $sp              # the line
  li    $t0, 'b'
  sb    $t0, 0($s2)
  li    $t0, 'a'
  sb    $t0, 1($s2)
  li    $t0, 's'
  sb    $t0, 2($s2)
  li    $t0, 'e'
  sb    $t0, 3($s2)
  li    $t0, '='
  sb    $t0, 4($s2)
  move  $a0, $s1
  bal   hex
  addiu $a1, $s2, 5
  li    $t0, ' '
  sb    $t0, 13($s2)
  li    $t0, 's'
  sb    $t0, 14($s2)
  li    $t0, 'p'
  sb    $t0, 15($s2)
  li    $t0, '='
  sb    $t0, 16($s2)
  move  $a0, $s0
  bal   hex
  addiu $a1, $s2, 17
  li    $t0, '\n'
  sb    $t0, 25($s2)

  li    $a0, 1
  move  $a1, $s2
  li    $a2, 26
  li    $v0, 4004             # write
  syscall
  li    $a0, 0
  li    $v0, 4001             # exit
  syscall
fail:
  li    $a0, 2
  li    $v0, 4001
  syscall
  .end __start

# hex: writes a0 as 8 hexadecimal digits at a1.
  .ent hex
hex:
  li    $t0, 8
5:
  srl   $t1, $a0, 28
  sltiu $t2, $t1, 10
  bnez  $t2, 6f
  addiu $t1, $t1, '0'
  addiu $t1, $t1, 'a' - '0' - 10
6:
  sb    $t1, 0($a1)
  addiu $a1, $a1, 1
  sll   $a0, $a0, 4
  addiu $t0, $t0, -1
  bnez  $t0, 5b
  nop
  jr    $ra
  nop
  .end hex
