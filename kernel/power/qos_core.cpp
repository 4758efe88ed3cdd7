// The quality-of-service lists: the aggregate of a list of requests, the list operation with its
// change notification, the flags lists, the parsing of a holder's write and the debug text. The
// device model keeps its per-device lists with the same operations.
#include <vorex/errno.h>
#include <vorex/kstrtox.h>
#include <vorex/notifier.h>
#include <vorex/pm_qos.h>
#include <vorex/seq_file.h>
#include <vorex/spinlock.h>
#include <vorex/string.h>

// One lock over every list and aggregate; notifiers run after it is dropped, so they may sleep.
DEFINE_SPINLOCK(pm_qos_lock);

// The aggregate: the no-constraint value of an empty list, else the smallest, largest or total.
static s32 aggregate(struct pm_qos_constraints *c) VX_REQUIRES(pm_qos_lock) {
  if (plist_head_empty(&c->list)) return c->no_constraint_value;
  switch (c->type) {
    case PM_QOS_MIN:
      return plist_first(&c->list)->priority;
    case PM_QOS_MAX:
      return plist_last(&c->list)->priority;
    case PM_QOS_SUM: {
      s32 total = 0;
      struct plist_node *node;
      plist_for_each(node, &c->list) total += node->priority;
      return total;
    }
    default:
      // A list nobody typed: there is no aggregate to give, only its no-constraint value.
      return c->no_constraint_value;
  }
}

s32 pm_qos_get_value(struct pm_qos_constraints *c) {
  spin_guard_irqsave guard(&pm_qos_lock);
  return aggregate(c);
}

s32 pm_qos_read_value(struct pm_qos_constraints *c) { return __atomic_load_n(&c->target_value, __ATOMIC_RELAXED); }

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
                         int value) {
  int new_value = value == PM_QOS_DEFAULT_VALUE ? c->default_value : value;
  s32 prev, curr;
  {
    spin_guard_irqsave guard(&pm_qos_lock);
    prev = aggregate(c);
    switch (action) {
      case PM_QOS_REMOVE_REQ:
        plist_del(node, &c->list);
        break;
      case PM_QOS_UPDATE_REQ:
        // The value is the sort key: take the node out and put it back at its new place.
        plist_del(node, &c->list);
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
      case PM_QOS_ADD_REQ:
        plist_node_init(node, new_value);
        plist_add(node, &c->list);
        break;
      default:
        break;
    }
    curr = aggregate(c);
    __atomic_store_n(&c->target_value, curr, __ATOMIC_RELAXED);
  }
  if (prev == curr) return 0;
  if (c->notifiers) blocking_notifier_call_chain(c->notifiers, (unsigned long)curr, nullptr);
  return 1;
}

// The OR of every request's flags.
static s32 flags_of(struct pm_qos_flags *pqf) VX_REQUIRES(pm_qos_lock) {
  s32 val = 0;
  struct pm_qos_flags_request *req;
  list_for_each_entry(req, &pqf->list, node) val |= req->flags;
  return val;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req, enum pm_qos_req_action action,
                         s32 val) {
  spin_guard_irqsave guard(&pm_qos_lock);
  s32 prev = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  switch (action) {
    case PM_QOS_REMOVE_REQ:
    case PM_QOS_UPDATE_REQ:
      list_del(&req->node);
      pqf->effective_flags = flags_of(pqf);
      if (action == PM_QOS_REMOVE_REQ) break;
      [[fallthrough]];
    case PM_QOS_ADD_REQ:
      req->flags = val;
      INIT_LIST_HEAD(&req->node);
      list_add_tail(&req->node, &pqf->list);
      pqf->effective_flags |= val;
      break;
    default:
      break;
  }
  s32 curr = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
  return prev != curr;
}

int pm_qos_parse_write(const char *buf, size_t count, s32 *value) {
  // Exactly four bytes are always the binary value, even when they happen to be digits.
  if (count == sizeof(s32)) {
    memcpy(value, buf, sizeof(s32));
    return 0;
  }
  char text[64];
  if (count > sizeof(text) - 1) count = sizeof(text) - 1;
  memcpy(text, buf, count);
  text[count] = '\0';
  int parsed;
  int ret = kstrtoint(text, 16, &parsed);
  if (ret) return ret;
  *value = parsed;
  return 0;
}

static const char *type_name(enum pm_qos_type type) {
  switch (type) {
    case PM_QOS_MAX:
      return "Maximum";
    case PM_QOS_MIN:
      return "Minimum";
    case PM_QOS_SUM:
      return "Sum";
    default:
      return "Unknown";
  }
}

int pm_qos_constraints_show(struct seq_file *s, struct pm_qos_constraints *c) {
  spin_guard_irqsave guard(&pm_qos_lock);
  if (plist_head_empty(&c->list)) {
    seq_puts(s, "Empty!\n");
    return 0;
  }
  int active = 0, total = 0;
  struct plist_node *node;
  plist_for_each(node, &c->list) {
    bool is_default = node->priority == c->default_value;
    if (!is_default) active++;
    seq_printf(s, "%d: %d: %s\n", ++total, node->priority, is_default ? "Default" : "Active");
  }
  seq_printf(s, "Type=%s, Value=%d, Requests: active=%d / total=%d\n", type_name(c->type), aggregate(c),
             active, total);
  return 0;
}
