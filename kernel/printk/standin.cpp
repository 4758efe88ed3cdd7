// Stand-ins for the kernel log buffer and the console machinery are not built yet. Until they are,
// printk formats with the real vsnprintf and writes straight to the early UART through
// prom_putchar, holding back what is printed before the firmware set-up programmed the UART.
// Messages reach the console when their level is below the console log level (console_printk[0],
// which "loglevel", "quiet" and "debug" set).
// panic stops the machine through the firmware's exit call.
#include <asm/qbl.h>
#include <asm/tlmd.h>
#include <vorex/bug.h>
#include <vorex/console.h>
#include <vorex/init.h>
#include <vorex/moduleparam.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/standin.h>

VX_STANDIN_STEP(kernel/printk, setup_log_buf)
VX_STANDIN_STEP(kernel/printk, printk_nmi_init)
VX_STANDIN_STEP(kernel/printk, console_init)

// The console log level (console, default, minimum, boot default).
VX_STANDIN(kernel/printk) int console_printk[4] = {7, 4, 1, 7};

// The dummy console and the preferred-console table.
VX_STANDIN(kernel/printk) void setup_dummy_console() {}
VX_STANDIN(kernel/printk) int add_preferred_console(const char *name, int idx, const char *options) {
  printk(KERN_DEBUG "STANDIN: add_preferred_console %s%d,%s\n", name, idx, options);
  return 0;
}

static char early_buf[16384];
static unsigned int early_len;
static int last_level = 4;

static void console_emit(const char *s, unsigned int n) {
  for (unsigned int i = 0; i < n; i++) {
    if (s[i] == '\n') prom_putchar('\r');
    prom_putchar(s[i]);
  }
}

static void console_write(const char *s, unsigned int n) {
  if (!tlmd_early_uart) {
    for (unsigned int i = 0; i < n && early_len < sizeof(early_buf); i++) early_buf[early_len++] = s[i];
    return;
  }
  if (early_len) {
    unsigned int held = early_len;
    early_len = 0;
    console_emit(early_buf, held);
  }
  console_emit(s, n);
}

VX_STANDIN(kernel/printk) int vprintk(const char *fmt, va_list args) {
  char buf[1024];
  int n = vscnprintf(buf, sizeof(buf), fmt, args);
  const char *text = buf;
  int level = -1;
  bool cont = false;
  while (text[0] == '\001' && text[1]) {
    if (text[1] >= '0' && text[1] <= '7') level = text[1] - '0';
    else if (text[1] == 'c') cont = true;
    text += 2;
    n -= 2;
  }
  if (level < 0) level = cont ? last_level : console_printk[1];
  last_level = level;
  if (level < console_printk[0]) console_write(text, (unsigned int)n);
  return n;
}

VX_STANDIN(kernel/printk) int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

VX_STANDIN(kernel/printk) void panic(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vscnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
  qbl_exit(0, 1);
  for (;;) __asm__ __volatile__("wait");
}

VX_STANDIN(kernel/printk) void vx_assert_fail(const char *file, int line, const char *expr) {
  panic("assertion failed at %s:%d: %s", file, line, expr);
}

VX_STANDIN(kernel/printk) void warn_slowpath_null(const char *file, int line) {
  printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
}

VX_STANDIN(kernel/printk) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) {
  printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);
  va_list ap;
  va_start(ap, fmt);
  vprintk(fmt, ap);
  va_end(ap);
}

VX_STANDIN_EARLY_PARAM(kernel/printk, "keep_bootcon", standin_keep_bootcon);
VX_STANDIN_SETUP(kernel/printk, "no_console_suspend", standin_no_console_suspend);
VX_STANDIN_SETUP(kernel/printk, "console=", standin_console);
VX_STANDIN_EARLY_PARAM(kernel/printk, "ignore_loglevel", standin_ignore_loglevel);
VX_STANDIN_EARLY_PARAM(kernel/printk, "log_buf_len", standin_log_buf_len);
VX_STANDIN_SETUP(kernel/printk, "printk.devkmsg=", standin_printk_devkmsg);

VX_STANDIN(kernel/printk) bool param_printk__always_kmsg_dump;
VX_STANDIN(kernel/printk) bool param_printk__console_suspend;
VX_STANDIN(kernel/printk) bool param_printk__time;
VX_STANDIN(kernel/printk) bool param_printk__ignore_loglevel;

VX_STANDIN_PARAM(kernel/printk, "printk.always_kmsg_dump", &param_ops_bool, 0644, 0, &param_printk__always_kmsg_dump);
VX_STANDIN_PARAM(kernel/printk, "printk.console_suspend", &param_ops_bool, 0644, 0, &param_printk__console_suspend);
VX_STANDIN_PARAM(kernel/printk, "printk.time", &param_ops_bool, 0644, 0, &param_printk__time);
VX_STANDIN_PARAM(kernel/printk, "printk.ignore_loglevel", &param_ops_bool, 0644, 0, &param_printk__ignore_loglevel);
