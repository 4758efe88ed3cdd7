// Kernel and module parameters: the word parser of command lines and argument strings, and the
// standard parameter types.
#include <vorex/bug.h>
#include <vorex/kernel.h>
#include <vorex/ctype.h>
#include <vorex/err.h>
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/list.h>
#include <vorex/moduleparam.h>
#include <vorex/mutex.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/spinlock.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

#if !defined(VOREX_NATIVE)
#include <vorex/irqflags.h>
// The result is compared before and after each option is set, to report an option that turned
// interrupts back on.
static bool params_irqs_disabled() { return irqs_disabled(); }
#else
// Native builds have no interrupts to leave enabled by mistake.
static bool params_irqs_disabled() { return false; }
#endif

// Getters write into one page.
#define PARAM_PAGE_SIZE 4096u
// Longest allocated-string value.
#define PARAM_CHARP_MAX 1024u
// Taint bit for a user-requested dangerous setting.
#define TAINT_USER 6


// Serialises the setting and reading of the kernel's own parameters.
static DEFINE_MUTEX(param_lock);

// The module is ignored: one mutex serialises the parameters of every module.
void kernel_param_lock(struct module *) { mutex_lock(&param_lock); }

void kernel_param_unlock(struct module *) { mutex_unlock(&param_lock); }

// Strings allocated by param_set_charp, so a later set or free can tell them from pointers into
// a command line.
struct kmalloced_param {
  struct list_head list;
  char val[];
};
static LIST_HEAD(kmalloced_params);
static DEFINE_SPINLOCK(kmalloced_params_lock);

// The block is linked into kmalloced_params before the caller gets val, so maybe_kfree_parameter
// can recognise it later.
static char *kmalloc_parameter(size_t size) {
  auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));
  if (!p) return nullptr;
  spin_guard g(&kmalloced_params_lock);
  list_add(&p->list, &kmalloced_params);
  return p->val;
}

// Frees `param` only when it is one of ours; anything else points into a command line.
static void maybe_kfree_parameter(void *param) {
  if (!param) return;
  spin_guard g(&kmalloced_params_lock);
  for (list_head *pos = kmalloced_params.next; pos != &kmalloced_params; pos = pos->next) {
    kmalloced_param *p = list_entry(pos, kmalloced_param, list);
    if (p->val == param) {
      list_del(&p->list);
      kfree(p);
      return;
    }
  }
}

static char dash2underscore(char c) { return c == '-' ? '_' : c; }

// Dash and underscore compare as equal, so "panic-on-warn" matches "panic_on_warn".
bool parameqn(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (dash2underscore(a[i]) != dash2underscore(b[i])) return false;
  return true;
}

// The comparison includes a's terminator, so "foo" does not match "foobar".
bool parameq(const char *a, const char *b) { return parameqn(a, b, strlen(a) + 1); }

void param_check_unsafe(const struct kernel_param *kp) {
  if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
    pr_warn("Setting dangerous option %s - tainting kernel\n", kp->name);
    add_taint(TAINT_USER, 1);
  }
}

// The first entry whose name matches decides the outcome. A match outside the level range is
// skipped with a return of 0. A missing value is rejected unless the type's ops carry
// KERNEL_PARAM_OPS_FL_NOARG. The setter runs under the parameter lock. A name that matches no
// entry goes to handle_unknown, or returns -ENOENT when there is none.
static int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
                     unsigned num_params, s16 min_level, s16 max_level, void *arg,
                     parse_unknown_fn handle_unknown) {
  for (unsigned i = 0; i < num_params; i++) {
    const kernel_param *kp = &params[i];
    if (!parameq(param, kp->name)) continue;
    if (kp->level < min_level || kp->level > max_level) return 0;
    if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG)) return -EINVAL;
    kernel_param_lock(kp->mod);
    param_check_unsafe(kp);
    int err = kp->ops->set(val, kp);
    kernel_param_unlock(kp->mod);
    return err;
  }
  if (handle_unknown) return handle_unknown(param, val, doing, arg);
  return -ENOENT;
}

// Cuts the next word off `args`: name, optional "=value", double quotes protecting blanks.
// Returns the start of the following word.
static char *next_arg(char *args, char **param, char **val) {
  unsigned int i, equals = 0;
  bool in_quote = false, quoted = false;

  if (*args == '"') {
    args++;
    in_quote = quoted = true;
  }
  for (i = 0; args[i]; i++) {
    if (isspace(args[i]) && !in_quote) break;
    // A '=' at index 0 counts as no '=', so such a word has no value.
    if (equals == 0 && args[i] == '=') equals = i;
    if (args[i] == '"') in_quote = !in_quote;
  }

  *param = args;
  if (!equals) {
    *val = nullptr;
  } else {
    args[equals] = '\0';
    *val = args + equals + 1;
    // A quoted value loses its quotes; a closing quote is the word's last character.
    if (**val == '"') {
      (*val)++;
      if (i > equals + 1 && args[i - 1] == '"') args[i - 1] = '\0';
    }
  }
  // This strips the closing quote of a word that began with a quote.
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = '\0';

  char *next;
  if (args[i]) {
    args[i] = '\0';
    next = args + i + 1;
  } else {
    next = args + i;
  }
  return skip_spaces(next);
}

// Every word is tried, even after a failure. The result is nullptr when all succeed; otherwise it
// is the last error as an error pointer. A bare "--" ends parsing and returns that error, or the
// text after "--" when there was none.
char *parse_args(const char *doing, char *args, const struct kernel_param *params, unsigned num,
                 s16 min_level, s16 max_level, void *arg, parse_unknown_fn unknown) {
  char *param, *val, *err = nullptr;

  args = skip_spaces(args);
  while (*args) {
    args = next_arg(args, &param, &val);
    if (!val && strcmp(param, "--") == 0) return err ? err : args;

    bool irq_was_disabled = params_irqs_disabled();
    int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
    if (irq_was_disabled && !params_irqs_disabled())
      pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

    switch (ret) {
      // 0 moves on to the next word, so err keeps only errors.
      case 0: continue;
      case -ENOENT: pr_err("%s: Unknown parameter `%s'\n", doing, param); break;
      case -ENOSPC:
        pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
        break;
      default:
        pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
        break;
    }
    err = ERR_PTR(ret);
  }
  return err;
}

// ---- Integer types ----

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                          \
  int param_set_##name(const char *val, const struct kernel_param *kp) {          \
    return strtolfn(val, 0, (type *)kp->arg);                                     \
  }                                                                               \
  int param_get_##name(char *buffer, const struct kernel_param *kp) {             \
    return scnprintf(buffer, PARAM_PAGE_SIZE, format, *((type *)kp->arg));        \
  }                                                                               \
  constinit const struct kernel_param_ops param_ops_##name = {                    \
      .flags = 0, .set = param_set_##name, .get = param_get_##name, .free = nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", _kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", _kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)

// ---- Strings ----

int param_set_charp(const char *val, const struct kernel_param *kp) {
  size_t len = strlen(val);
  if (len > PARAM_CHARP_MAX) {
    pr_err("%s: string parameter too long\n", kp->name);
    return -ENOSPC;
  }
  // The previous value is released first, but only when this code allocated it.
  char **slot = (char **)kp->arg;
  maybe_kfree_parameter(*slot);

  // Before the slab allocator runs, the value stays in the parsed text, which lives on.
  if (slab_is_available()) {
    *slot = kmalloc_parameter(len + 1);
    // On allocation failure the slot is left nullptr, because the old string was already freed.
    if (!*slot) return -ENOMEM;
    memcpy(*slot, val, len + 1);
  } else {
    *slot = const_cast<char *>(val);
  }
  return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp) {
  return scnprintf(buffer, PARAM_PAGE_SIZE, "%s", *((char **)kp->arg));
}

void param_free_charp(void *arg) { maybe_kfree_parameter(*((char **)arg)); }

constinit const struct kernel_param_ops param_ops_charp = {
    .flags = 0, .set = param_set_charp, .get = param_get_charp, .free = param_free_charp};

// maxlen counts the terminator; with maxlen 8, at most 7 characters fit.
int param_set_copystring(const char *val, const struct kernel_param *kp) {
  const param_string *kps = kp->str;
  if (strlen(val) + 1 > kps->maxlen) {
    pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
    return -ENOSPC;
  }
  memcpy(kps->string, val, strlen(val) + 1);
  return 0;
}

// The copy is cut to maxlen - 1 and to the page, but the return value is the string's full length.
// param_array_get clamps that return value itself.
int param_get_string(char *buffer, const struct kernel_param *kp) {
  const param_string *kps = kp->str;
  size_t len = strlen(kps->string);
  size_t copy = len;
  if (kps->maxlen && copy > kps->maxlen - 1) copy = kps->maxlen - 1;
  if (copy > PARAM_PAGE_SIZE - 1) copy = PARAM_PAGE_SIZE - 1;
  memcpy(buffer, kps->string, copy);
  buffer[copy] = '\0';
  return (int)len;
}

constinit const struct kernel_param_ops param_ops_string = {
    .flags = 0, .set = param_set_copystring, .get = param_get_string, .free = nullptr};

// ---- Booleans ----

int param_set_bool(const char *val, const struct kernel_param *kp) {
  // A bare option name means true.
  if (!val) val = "1";
  return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp) {
  return sprintf(buffer, "%c", *(bool *)kp->arg ? 'Y' : 'N');
}

constinit const struct kernel_param_ops param_ops_bool = {.flags = KERNEL_PARAM_OPS_FL_NOARG,
                                                          .set = param_set_bool,
                                                          .get = param_get_bool,
                                                          .free = nullptr};

// Once true, the value rejects false with -EROFS. False is accepted while the value is already
// false, and changes nothing.
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp) {
  bool *cur = (bool *)kp->arg;
  bool newval;
  int err = kstrtobool(val ? val : "1", &newval);
  if (err) return err;
  if (!newval && *cur) return -EROFS;
  if (newval) *cur = true;
  return 0;
}

constinit const struct kernel_param_ops param_ops_bool_enable_only = {
    .flags = KERNEL_PARAM_OPS_FL_NOARG,
    .set = param_set_bool_enable_only,
    .get = param_get_bool,
    .free = nullptr};

int param_set_invbool(const char *val, const struct kernel_param *kp) {
  bool v;
  int err = kstrtobool(val ? val : "1", &v);
  if (!err) *(bool *)kp->arg = !v;
  return err;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp) {
  return sprintf(buffer, "%c", *(bool *)kp->arg ? 'N' : 'Y');
}

constinit const struct kernel_param_ops param_ops_invbool = {
    .flags = 0, .set = param_set_invbool, .get = param_get_invbool, .free = nullptr};

// Stores 0 or 1 in an int, which param_get_int reads back.
int param_set_bint(const char *val, const struct kernel_param *kp) {
  bool v;
  int err = kstrtobool(val ? val : "1", &v);
  if (!err) *(int *)kp->arg = v;
  return err;
}

constinit const struct kernel_param_ops param_ops_bint = {.flags = KERNEL_PARAM_OPS_FL_NOARG,
                                                          .set = param_set_bint,
                                                          .get = param_get_int,
                                                          .free = nullptr};

// ---- Arrays ----

// Sets the elements from a comma-separated list. The caller holds the parameter lock.
static int param_array_set(const char *val, const struct kernel_param *kp) {
  // When the array has no count pointer, a local count stands in, so the number parsed is lost
  // after return.
  const param_array *arr = kp->arr;
  unsigned int count = 0;
  unsigned int *num = arr->num ? arr->num : &count;
  struct kernel_param elem_kp = {};
  elem_kp.name = kp->name;
  elem_kp.mod = kp->mod;
  elem_kp.level = kp->level;
  elem_kp.arg = arr->elem;

  *num = 0;
  // The commas are overwritten in place while each element is set. A null or empty value still
  // sets one element from "".
  char *p = const_cast<char *>(val ? val : "");
  char save;
  do {
    // The limit is checked before each element. For example, "1,2,3" with max 2 sets two elements,
    // then returns -EINVAL. Elements already set, and *num, are kept on any error.
    if (*num == arr->max) {
      pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
      return -EINVAL;
    }
    size_t len = strcspn(p, ",");
    save = p[len];
    if (save) p[len] = '\0';
    int ret = arr->ops->set(p, &elem_kp);
    if (ret) return ret;
    elem_kp.arg = (char *)elem_kp.arg + arr->elemsize;
    // When save is '\0' this steps past the terminator, but the loop ends before p is used again.
    p += len + 1;
    (*num)++;
  } while (save == ',');
  return 0;
}

// Joins the elements with ",". Each element is formatted into a scratch page first, so a long
// list is cut at the page instead of running past the caller's buffer.
static int param_array_get(char *buffer, const struct kernel_param *kp) {
  const param_array *arr = kp->arr;
  // Without a count pointer, all max elements are shown.
  unsigned int n = arr->num ? *arr->num : arr->max;
  struct kernel_param elem_kp = *kp;
  size_t off = 0;

  char *scratch = static_cast<char *>(kmalloc(PARAM_PAGE_SIZE, GFP_KERNEL));
  if (!scratch) return -ENOMEM;
  int ret = 0;
  for (unsigned int i = 0; i < n; i++) {
    // The comma is added only while room is left before the terminator's byte.
    if (i && off < PARAM_PAGE_SIZE - 1) buffer[off++] = ',';
    elem_kp.arg = (char *)arr->elem + (size_t)i * arr->elemsize;
    ret = arr->ops->get(scratch, &elem_kp);
    if (ret < 0) break;
    size_t len = (size_t)ret;
    // Each copy is cut to the room left on the page. For example, with 4090 bytes used, at most 5
    // more are copied, leaving space for the terminator.
    if (len > PARAM_PAGE_SIZE - 1) len = PARAM_PAGE_SIZE - 1;
    if (len > PARAM_PAGE_SIZE - 1 - off) len = PARAM_PAGE_SIZE - 1 - off;
    memcpy(buffer + off, scratch, len);
    off += len;
    ret = 0;
  }
  kfree(scratch);
  if (ret < 0) return ret;
  buffer[off] = '\0';
  return (int)off;
}

// arg is taken as the param_array. Each of the n elements is freed with the element type's free,
// if that type has one.
static void param_array_free(void *arg) {
  const param_array *arr = static_cast<const param_array *>(arg);
  if (!arr->ops->free) return;
  unsigned int n = arr->num ? *arr->num : arr->max;
  for (unsigned int i = 0; i < n; i++) arr->ops->free((char *)arr->elem + (size_t)i * arr->elemsize);
}

constinit const struct kernel_param_ops param_array_ops = {
    .flags = 0, .set = param_array_set, .get = param_array_get, .free = param_array_free};

// Each entry with a free operation gets its own arg; entries without one are skipped.
void destroy_params(const struct kernel_param *params, unsigned num) {
  for (unsigned i = 0; i < num; i++)
    if (params[i].ops->free) params[i].ops->free(params[i].arg);
}
