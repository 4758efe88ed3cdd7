# Entry from the firmware: keep its arguments, clear bss, run main, exit with its result.
  .set noreorder
  .section .text.start,"ax",@progbits
  .globl _start
_start:
  la    $t0, __bss_start
  la    $t1, __bss_end
1:
  beq   $t0, $t1, 2f
  nop
  sw    $zero, 0($t0)
  b     1b
  addiu $t0, $t0, 4
2:
  la    $t0, bm_fw                # the firmware's arguments (bss is clear now)
  sw    $a0, 0($t0)
  sw    $a2, 4($t0)
  sw    $a3, 8($t0)
  sw    $sp, 12($t0)
  la    $sp, __stack_top
  jal   main
  nop
  jal   bm_exit
  move  $a0, $v0
3:
  b     3b
  nop

# Exception handling shared by the tests. Each vector holds a stub (written by bm_install_vectors)
# that loads the low half of its own address into k1 and jumps here. We record the vector and the
# CP0 state, then resume: at bm_exc.resume when set, at EPC for interrupts, else after the
# faulting instruction (after the delay slot when Cause.BD is set). Interrupts return with IE
# clear so a level that stays up does not re-enter.
  .text
  .globl bm_exc_common
  .set noat
bm_exc_common:
  la    $k0, bm_exc
  sw    $k1, 0($k0)
  mfc0  $k1, $13
  sw    $k1, 4($k0)
  mfc0  $k1, $14
  sw    $k1, 8($k0)
  mfc0  $k1, $8
  sw    $k1, 12($k0)
  mfc0  $k1, $4
  sw    $k1, 16($k0)
  mfc0  $k1, $10
  sw    $k1, 20($k0)
  mfc0  $k1, $12
  sw    $k1, 24($k0)
  lw    $k1, 28($k0)
  addiu $k1, $k1, 1
  sw    $k1, 28($k0)
  andi  $k1, $k1, 15            # log[count & 15] = cause
  sll   $k1, $k1, 2
  addu  $k1, $k1, $k0
  mfc0  $k0, $13
  sw    $k0, 36($k1)
  la    $k0, bm_exc
  mfc0  $k1, $12
  ori   $k1, $k1, 1
  xori  $k1, $k1, 1
  mtc0  $k1, $12
  lw    $k1, 32($k0)
  beqz  $k1, 3f
  nop
  sw    $zero, 32($k0)
  mfc0  $k0, $12                # an override resumes in kernel mode
  ori   $k0, $k0, 0x18
  xori  $k0, $k0, 0x18
  mtc0  $k0, $12
  b     5f
  nop
3:
  mfc0  $k1, $14
  mfc0  $k0, $13
  andi  $k0, $k0, 0x7c
  beqz  $k0, 5f
  nop
  mfc0  $k0, $13
  bgez  $k0, 4f
  addiu $k1, $k1, 4
  addiu $k1, $k1, 4
4:
5:
  mtc0  $k1, $14
  ehb
  eret
  .set at

# uint32_t bm_call(const uint32_t *code, uint32_t a0, uint32_t a1, uint32_t out[3])
# Runs a code buffer as a function with v0 = v1 = 0xdeadbeef on entry; stores v0, v1 and a1.
  .globl bm_call
bm_call:
  addiu $sp, $sp, -16
  sw    $ra, 12($sp)
  sw    $s0, 8($sp)
  move  $s0, $a3
  move  $t9, $a0
  move  $a0, $a1
  move  $a1, $a2
  lui   $v0, 0xdead
  ori   $v0, $v0, 0xbeef
  move  $v1, $v0
  jalr  $t9
  nop
  sw    $v0, 0($s0)
  sw    $v1, 4($s0)
  sw    $a1, 8($s0)
  lw    $s0, 8($sp)
  lw    $ra, 12($sp)
  jr    $ra
  addiu $sp, $sp, 16

# Thread 1 enters at the relocation vector with its own stack.
  .globl bm_thread1_entry
bm_thread1_entry:
  la    $sp, bm_stack1_top
  la    $t9, thread1_main
  jr    $t9
  nop
  .bss
  .align 4
  .space 4096
  .globl bm_stack1_top
bm_stack1_top:
