// The kernel functions and variables that loadable modules may use, by their plain names.
#include <vorex/fs.h>
#include <vorex/kernel.h>
#include <vorex/module.h>
#include <vorex/moduleparam.h>
#include <vorex/notifier.h>
#include <vorex/printk.h>
#include <vorex/slab.h>
#include <vorex/string.h>

// Logging.
EXPORT_SYMBOL(printk);
// Memory.
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
// Module references and optional symbols.
EXPORT_SYMBOL(try_module_get);
EXPORT_SYMBOL(__module_get);
EXPORT_SYMBOL(module_put);
EXPORT_SYMBOL(module_refcount);
EXPORT_SYMBOL(__symbol_get);
EXPORT_SYMBOL(__symbol_put);
EXPORT_SYMBOL(symbol_put_addr);
EXPORT_SYMBOL(find_symbol);
EXPORT_SYMBOL(find_module);
EXPORT_SYMBOL(ref_module);
EXPORT_SYMBOL(__module_address);
EXPORT_SYMBOL(__module_text_address);
EXPORT_SYMBOL(module_mutex);
EXPORT_SYMBOL(register_module_notifier);
EXPORT_SYMBOL(unregister_module_notifier);
EXPORT_SYMBOL(__module_put_and_exit);
// Parameter types.
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_charp);
// Character devices.
EXPORT_SYMBOL(__register_chrdev);
EXPORT_SYMBOL(__unregister_chrdev);
EXPORT_SYMBOL(no_llseek);
