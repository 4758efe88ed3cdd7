// User-mode helpers.
#pragma once

void usermodehelper_enable();

// Asks user space to load the module that provides `fmt` (an alias); 0 when the request ran,
// a negative errno otherwise. Does not say whether a module was found.
int request_module(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
