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

// The architecture's part.
void save_processor_state();
void restore_processor_state();
bool pfn_is_nosave(unsigned long pfn);
extern "C" int swsusp_arch_suspend();
extern "C" [[noreturn]] void swsusp_arch_resume();
