// Symbol texts of kernel addresses: "name+0xoff/0xsize [module]" from the symbol lookup.
#include <vorex/kallsyms.h>
#include <vorex/sprintf.h>
#include <vorex/string.h>

namespace {

// symbol_offset: 1 prints "+offset/size"; add_offset is subtracted before the lookup and added
// back to the printed offset (return addresses point past the call).
int symbol_text(char *buffer, unsigned long address, bool symbol_offset, int add_offset) {
  char *modname;
  unsigned long offset, size;
  address -= add_offset;
  const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
  if (!name)
    return sprintf(buffer, "0x%lx", address + add_offset);
  if (name != buffer)
    strcpy(buffer, name);
  int len = (int)strlen(buffer);
  offset += add_offset;
  if (symbol_offset)
    len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
  if (modname)
    len += sprintf(buffer + len, " [%s]", modname);
  return len;
}

}  // namespace

int sprint_symbol(char *buffer, unsigned long address) { return symbol_text(buffer, address, true, 0); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) {
  return symbol_text(buffer, address, false, 0);
}
int sprint_backtrace(char *buffer, unsigned long address) { return symbol_text(buffer, address, true, 1); }
