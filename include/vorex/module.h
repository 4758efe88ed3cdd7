// Module references: a record provided by a module holds a reference while it is in use.
#pragma once

struct module;

// True when a reference was taken: always for built-in code (null), false when the module is
// going away.
bool try_module_get(struct module *mod);
void module_put(struct module *mod);
