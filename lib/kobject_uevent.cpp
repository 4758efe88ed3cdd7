// Sending uevents: the environment of an event, its sequence number, the datagram to the
// kernel-object netlink socket, and the helper program when one is configured.
#include <vorex/errno.h>
#include <vorex/init.h>
#include <vorex/kmod.h>
#include <vorex/kobject.h>
#include <vorex/list.h>
#include <vorex/mutex.h>
#include <vorex/netlink.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>
#include <vorex/sysctl.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "";

// One kernel socket per network namespace; only the initial namespace exists here.
struct uevent_sock {
  struct list_head list;
  struct sock *sk;
};
// Numbering and broadcasting are one step under this mutex, so that datagrams reach every
// receiver in sequence-number order.
static DEFINE_MUTEX(uevent_sock_mutex);
static LIST_HEAD(uevent_sock_list);

// The receiver gets the datagram unless the kobject is tagged with another namespace.
static int kobj_bcast_filter(struct sock *dsk, struct sk_buff *, void *data) {
  auto *kobj = static_cast<struct kobject *>(data);
  const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
  if (!ops && kobj->kset) {
    struct kobject *ksobj = &kobj->kset->kobj;
    if (ksobj->parent) ops = kobj_ns_ops(ksobj->parent);
  }
  if (ops && ops->netlink_ns && kobj->ktype->ns) {
    const void *sock_ns = ops->netlink_ns(dsk);
    const void *ns = kobj->ktype->ns(kobj);
    return sock_ns != ns;
  }
  return 0;
}

// Is the kobject in the initial namespace of its type (or untagged)?
static bool kobj_usermode_filter(struct kobject *kobj) {
  const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
  if (ops) {
    const void *init_ns = ops->initial_ns ? ops->initial_ns() : nullptr;
    const void *ns = kobj->ktype->ns ? kobj->ktype->ns(kobj) : nullptr;
    return ns == init_ns;
  }
  return true;
}

// The subsystem as the helper's second argument, stored after the variables.
static int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem) {
  int buffer_size = (int)sizeof(env->buf) - env->buflen;
  int len = (int)strscpy(&env->buf[env->buflen], subsystem, buffer_size);
  if (len < 0) {
    WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
    return -ENOMEM;
  }
  env->argv[0] = uevent_helper;
  env->argv[1] = &env->buf[env->buflen];
  env->argv[2] = nullptr;
  env->buflen += len + 1;
  return 0;
}

static void cleanup_uevent_env(struct subprocess_info *info) { kfree(info->data); }

// Broadcasts the event on every socket that has listeners: 0 or -ENOMEM.
static int uevent_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
                            const char *devpath) {
  int retval = 0;
  struct uevent_sock *ue_sk;
  list_for_each_entry(ue_sk, &uevent_sock_list, list) {
    struct sock *uevent_sock = ue_sk->sk;
    if (!netlink_has_listeners(uevent_sock, UEVENT_NETLINK_GROUP)) continue;
    size_t len = strlen(action_string) + strlen(devpath) + 2;
    struct sk_buff *skb = alloc_skb((unsigned int)(len + env->buflen), GFP_KERNEL);
    if (!skb) {
      retval = -ENOMEM;
      continue;
    }
    auto *scratch = static_cast<char *>(skb_put(skb, (unsigned int)len));
    snprintf(scratch, len, "%s@%s", action_string, devpath);
    for (int i = 0; i < env->envp_idx; i++) {
      size_t n = strlen(env->envp[i]) + 1;
      memcpy(skb_put(skb, (unsigned int)n), env->envp[i], n);
    }
    retval = netlink_broadcast_filtered(uevent_sock, skb, 0, UEVENT_NETLINK_GROUP, GFP_KERNEL, kobj_bcast_filter,
                                        kobj);
    // Nobody listening, or a slow listener, is not the sender's failure.
    if (retval == -ENOBUFS || retval == -ESRCH) retval = 0;
  }
  return retval;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[]) {
  const char *action_string = kobject_action_word(action);
  struct kobject *top_kobj = kobj;
  while (!top_kobj->kset && top_kobj->parent) top_kobj = top_kobj->parent;
  if (!top_kobj->kset) return -EINVAL;
  struct kset *kset = top_kobj->kset;
  const struct kset_uevent_ops *uevent_ops = kset->uevent_ops;

  // Owners that announce the object later keep it quiet until then.
  if (kobj->uevent_suppress) return 0;
  if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) return 0;
  const char *subsystem = uevent_ops && uevent_ops->name ? uevent_ops->name(kset, kobj) : kobject_name(&kset->kobj);
  if (!subsystem) return 0;

  auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
  if (!env) return -ENOMEM;
  int retval = -ENOENT;
  char *devpath = kobject_get_path(kobj, GFP_KERNEL);
  if (!devpath) goto exit;

  retval = add_uevent_var(env, "ACTION=%s", action_string);
  if (retval) goto exit;
  retval = add_uevent_var(env, "DEVPATH=%s", devpath);
  if (retval) goto exit;
  retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
  if (retval) goto exit;
  for (int i = 0; envp_ext && envp_ext[i]; i++) {
    retval = add_uevent_var(env, "%s", envp_ext[i]);
    if (retval) goto exit;
  }
  if (uevent_ops && uevent_ops->uevent) {
    retval = uevent_ops->uevent(kset, kobj, env);
    if (retval) goto exit;
  }

  // What was announced decides whether the release still owes a "remove".
  if (action == KOBJ_ADD) kobj->state_add_uevent_sent = 1;
  else if (action == KOBJ_REMOVE) kobj->state_remove_uevent_sent = 1;

  mutex_lock(&uevent_sock_mutex);
  retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)++uevent_seqnum);
  if (retval) {
    mutex_unlock(&uevent_sock_mutex);
    goto exit;
  }
  retval = uevent_broadcast(kobj, env, action_string, devpath);
  mutex_unlock(&uevent_sock_mutex);

  if (uevent_helper[0] && kobj_usermode_filter(kobj)) {
    retval = add_uevent_var(env, "HOME=/");
    if (retval) goto exit;
    retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
    if (retval) goto exit;
    retval = init_uevent_argv(env, subsystem);
    if (retval) goto exit;
    retval = -ENOMEM;
    struct subprocess_info *info =
        call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr, cleanup_uevent_env, env);
    if (info) {
      retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
      env = nullptr;  // the helper's record frees it
    }
  }

exit:
  kfree(devpath);
  kfree(env);
  return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

static int __init kobject_uevent_init() {
  auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
  if (!ue_sk) return -ENOMEM;
  ue_sk->sk = netlink_kernel_create(nullptr, NETLINK_KOBJECT_UEVENT, 1, NL_CFG_F_NONROOT_RECV);
  if (!ue_sk->sk) {
    pr_err("kobject_uevent: unable to create netlink socket!\n");
    kfree(ue_sk);
    return -ENODEV;
  }
  mutex_guard g(&uevent_sock_mutex);
  list_add_tail(&ue_sk->list, &uevent_sock_list);
  return 0;
}
postcore_initcall(kobject_uevent_init);
