// The user-access layer on the real CPU: range checks against the address limit, the copies,
// and the FIFO copies to and from user memory that sit on top of them.
#include <vorex/uaccess.h>
#include <vorex/errno.h>
#include <vorex/kfifo.h>
#include <vorex/ktest.h>
#include <vorex/string.h>

namespace {

// Runs a check with the thread's address limit set as for a user task, and puts it back.
struct user_limit {
  unsigned long *slot;
  unsigned long saved;
  user_limit() {
    register unsigned long gp __asm__("$28");
    slot = (unsigned long *)(gp + TI_ADDR_LIMIT);
    saved = *slot;
    *slot = 0x80000000ul;
  }
  ~user_limit() { *slot = saved; }
};

}  // namespace

KTEST(uaccess, access_ok_follows_the_limit) {
  char buf[16];
  KEXPECT_TRUE(access_ok(buf, sizeof(buf)));  // kernel mode: everything
  KEXPECT_TRUE(!access_ok((void *)0xFFFFFFF0ul, 0x20));  // wraps
  user_limit user;
  KEXPECT_TRUE(access_ok((void *)0x00400000ul, 4096));
  KEXPECT_TRUE(!access_ok((void *)0x7FFFFFF0ul, 0x20));  // runs into the kernel half
  KEXPECT_TRUE(!access_ok(buf, sizeof(buf)));
}

KTEST(uaccess, copies_and_refusals) {
  static const char src[] = "the quick brown fox jumps over the lazy dog";
  char dst[sizeof(src)];
  memset(dst, 0x55, sizeof(dst));
  KEXPECT_EQ(0ul, copy_to_user(dst, src, sizeof(src)));
  KEXPECT_EQ(0, memcmp(dst, src, sizeof(src)));
  memset(dst, 0x55, sizeof(dst));
  KEXPECT_EQ(0ul, copy_from_user(dst, src + 1, 7));
  KEXPECT_EQ(0, memcmp(dst, src + 1, 7));
  KEXPECT_EQ(0x55, (int)(u8)dst[7]);
  KEXPECT_EQ(0ul, clear_user(dst, 5));
  KEXPECT_EQ(0, (int)dst[4]);
  KEXPECT_EQ(0x55, (int)(u8)dst[8]);

  user_limit user;
  memset(dst, 0x55, sizeof(dst));
  KEXPECT_EQ(10ul, copy_to_user(dst, src, 10));      // a kernel address is refused
  KEXPECT_EQ(0x55, (int)(u8)dst[0]);
  KEXPECT_EQ(10ul, copy_from_user(dst, src, 10));    // and the destination is zeroed
  KEXPECT_EQ(0, (int)dst[0]);
  KEXPECT_EQ(0, (int)dst[9]);
  KEXPECT_EQ(0x55, (int)(u8)dst[10]);
  KEXPECT_EQ(3ul, clear_user(dst, 3));
}

KTEST(uaccess, fifo_copies_to_and_from_user_memory) {
  static u8 storage[64];
  struct __kfifo fifo;
  KASSERT_EQ(0, __kfifo_init(&fifo, storage, sizeof(storage), 1));

  u8 in[100], out[100];
  for (int i = 0; i < 100; i++) in[i] = (u8)(i * 7 + 3);
  unsigned int copied = 0;
  // More than fits: the FIFO takes what it can.
  KEXPECT_EQ(0, __kfifo_from_user(&fifo, in, sizeof(in), &copied));
  KEXPECT_EQ(64u, copied);
  KEXPECT_EQ(0, __kfifo_to_user(&fifo, out, 40, &copied));
  KEXPECT_EQ(40u, copied);
  KEXPECT_EQ(0, memcmp(out, in, 40));
  // Wrap around the end of the buffer.
  KEXPECT_EQ(0, __kfifo_from_user(&fifo, in + 64, 30, &copied));
  KEXPECT_EQ(30u, copied);
  KEXPECT_EQ(0, __kfifo_to_user(&fifo, out, 100, &copied));
  KEXPECT_EQ(54u, copied);
  KEXPECT_EQ(0, memcmp(out, in + 40, 54));

  // A user task cannot make the FIFO read or write kernel memory.
  user_limit user;
  KEXPECT_EQ(-EFAULT, __kfifo_from_user(&fifo, in, 10, &copied));
  KEXPECT_EQ(0u, copied);
}

KTEST(uaccess, record_fifo_copies) {
  static u8 storage[64];
  struct __kfifo fifo;
  KASSERT_EQ(0, __kfifo_init(&fifo, storage, sizeof(storage), 1));
  static const char rec1[] = "hello";
  unsigned int copied = 0;
  KEXPECT_EQ(0, __kfifo_from_user_r(&fifo, rec1, 5, &copied, 1));
  KEXPECT_EQ(5u, copied);
  char out[16];
  memset(out, 0, sizeof(out));
  KEXPECT_EQ(0, __kfifo_to_user_r(&fifo, out, sizeof(out), &copied, 1));
  KEXPECT_EQ(5u, copied);
  KEXPECT_EQ(0, memcmp(out, "hello", 5));
}
