// The variables of a uevent and the action words user space writes: the parts of a uevent that
// need nothing but memory, kept apart from the sending.
#include <vorex/bug.h>
#include <vorex/errno.h>
#include <vorex/kobject.h>
#include <vorex/printk.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

static const char *const kobject_actions[] = {"add", "remove", "change", "move", "online", "offline"};
static_assert(ARRAY_SIZE(kobject_actions) == KOBJ_OFFLINE + 1);

const char *kobject_action_word(enum kobject_action action) { return kobject_actions[action]; }

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type) {
  if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0')) count--;
  if (!count) return -EINVAL;
  for (size_t action = 0; action < ARRAY_SIZE(kobject_actions); action++) {
    if (strncmp(kobject_actions[action], buf, count) != 0) continue;
    if (kobject_actions[action][count] != '\0') continue;
    *type = static_cast<enum kobject_action>(action);
    return 0;
  }
  return -EINVAL;
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...) {
  if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
    WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
    return -ENOMEM;
  }
  va_list args;
  va_start(args, format);
  int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
  va_end(args);
  if (len >= (int)(sizeof(env->buf) - env->buflen)) {
    // Nothing of the cut text counts: the next variable starts where this one did.
    env->buf[env->buflen] = '\0';
    WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
    return -ENOMEM;
  }
  env->envp[env->envp_idx++] = &env->buf[env->buflen];
  env->buflen += len + 1;
  return 0;
}
