// The words of system sleep: the offered state names and the decoding of /sys/power/state, the
// power-management chain's answer, the step names and the "suspend_stats" text.
#include <vorex/errno.h>
#include <vorex/notifier.h>
#include <vorex/seq_file.h>
#include <vorex/string.h>
#include <vorex/suspend.h>

const char *const pm_labels[] = {"mem", "standby", "freeze", nullptr};
// Until a platform registers, only suspend to idle is offered, under its own name.
const char *pm_states[PM_SUSPEND_MAX] = {nullptr, "freeze", nullptr, nullptr};
bool relative_states;
struct suspend_stats suspend_stats;

bool suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }

static bool state_valid(const struct platform_suspend_ops *ops, suspend_state_t state) {
  return ops && ops->valid && ops->valid(state);
}

// By default every state keeps its own name; with relative names the deepest valid states take
// "mem", then "standby", and suspend to idle takes the next free name.
void suspend_offer_names(const struct platform_suspend_ops *ops) {
  unsigned int j = 0;
  for (suspend_state_t i = PM_SUSPEND_MEM; i > PM_SUSPEND_FREEZE; i--) {
    if (state_valid(ops, i)) {
      pm_states[i] = pm_labels[j++];
    } else if (!relative_states) {
      pm_states[i] = nullptr;
      j++;
    }
  }
  pm_states[PM_SUSPEND_FREEZE] = pm_labels[j];
}

suspend_state_t decode_state(const char *buf, size_t n) {
  const char *nl = static_cast<const char *>(memchr(buf, '\n', n));
  size_t len = nl ? (size_t)(nl - buf) : n;
  if (len == 4 && !strncmp(buf, "disk", 4)) return PM_SUSPEND_MAX;
  for (suspend_state_t state = PM_SUSPEND_MIN; state < PM_SUSPEND_MAX; state++) {
    const char *label = pm_states[state];
    if (label && strlen(label) == len && !strncmp(label, buf, len)) return state;
  }
  return PM_SUSPEND_ON;
}

ssize_t pm_state_text(char *buf, bool hibernation_available) {
  char *s = buf;
  for (suspend_state_t i = PM_SUSPEND_MIN; i < PM_SUSPEND_MAX; i++) {
    if (pm_states[i]) {
      size_t len = strlen(pm_states[i]);
      memcpy(s, pm_states[i], len);
      s += len;
      *s++ = ' ';
    }
  }
  if (hibernation_available) {
    memcpy(s, "disk ", 5);
    s += 5;
  }
  // The last blank becomes the newline.
  if (s != buf) *(s - 1) = '\n';
  return s - buf;
}

int pm_notifier_result(int ret) { return notifier_to_errno(ret); }

const char *suspend_step_name(int step) {
  switch (step) {
    case SUSPEND_FREEZE:
      return "freeze";
    case SUSPEND_PREPARE:
      return "prepare";
    case SUSPEND_SUSPEND:
      return "suspend";
    case SUSPEND_SUSPEND_NOIRQ:
      return "suspend_noirq";
    case SUSPEND_RESUME_NOIRQ:
      return "resume_noirq";
    case SUSPEND_RESUME:
      return "resume";
    default:
      // The late and early steps have no printed name.
      return "";
  }
}

int suspend_stats_show(struct seq_file *s, void *) {
  const struct suspend_stats *st = &suspend_stats;
  const struct {
    const char *name;
    int value;
  } counters[] = {
      {"success", st->success},
      {"fail", st->fail},
      {"failed_freeze", st->failed_freeze},
      {"failed_prepare", st->failed_prepare},
      {"failed_suspend", st->failed_suspend},
      {"failed_suspend_late", st->failed_suspend_late},
      {"failed_suspend_noirq", st->failed_suspend_noirq},
      {"failed_resume", st->failed_resume},
      {"failed_resume_early", st->failed_resume_early},
      {"failed_resume_noirq", st->failed_resume_noirq},
  };
  for (const auto &c : counters) seq_printf(s, "%s: %d\n", c.name, c.value);
  // The index names the slot written next: the most recent record is the other one.
  int last_dev = (st->last_failed_dev + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
  int last_errno = (st->last_failed_errno + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
  int last_step = (st->last_failed_step + REC_FAILED_NUM - 1) % REC_FAILED_NUM;
  seq_printf(s, "failures:\n  last_failed_dev:\t%-s\n", st->failed_devs[last_dev]);
  seq_printf(s, "\t\t\t%-s\n", st->failed_devs[(last_dev + 1) % REC_FAILED_NUM]);
  seq_printf(s, "  last_failed_errno:\t%-d\n", st->errno_[last_errno]);
  seq_printf(s, "\t\t\t%-d\n", st->errno_[(last_errno + 1) % REC_FAILED_NUM]);
  seq_printf(s, "  last_failed_step:\t%-s\n", suspend_step_name(st->failed_steps[last_step]));
  seq_printf(s, "\t\t\t%-s\n", suspend_step_name(st->failed_steps[(last_step + 1) % REC_FAILED_NUM]));
  return 0;
}
