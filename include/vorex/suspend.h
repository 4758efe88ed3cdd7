// Hibernation to swap: what the hibernation core and the architecture share.
#pragma once

// One page of the loaded image: the copy it was read into, where it belongs, the next one.
struct pbe {
  void *address;
  void *orig_address;
  struct pbe *next;
};

// The pages of the image to copy home when it is restored.
extern struct pbe *restore_pblist;

// Takes the snapshot: 0 or a negative errno.
extern "C" int swsusp_save();

// Power-management notifier actions: before and after a hibernation or a suspend.
#define PM_HIBERNATION_PREPARE 1
#define PM_POST_HIBERNATION 2
#define PM_SUSPEND_PREPARE 3
#define PM_POST_SUSPEND 4

struct notifier_block;
// Adds a block to the power-management notifier chain, called with one of the actions above.
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);

// Hibernates now: 0 after the resume, or a negative errno (-EPERM: unavailable).
int hibernate();

// The architecture's part.
void save_processor_state();
void restore_processor_state();
bool pfn_is_nosave(unsigned long pfn);
extern "C" int swsusp_arch_suspend();
extern "C" [[noreturn]] void swsusp_arch_resume();
