// Ordered registries: start-up tables (boot options, built-in parameters, initcalls of the levels
// whose order is fixed) that the linker assembles from records each owner registers in its own
// source file.
//
// Where the table's order is fixed, one committed list of names holds that order
// (<vorex/boot_option_order.h>, <vorex/param_order.h>, <vorex/initcall_order.h>). A registration
// looks its name up in that list while compiling (a name the list does not hold is a compile
// error) and puts its record in a section numbered after the position, "<table>.<1000 + pos>";
// the linker script collects those sections with SORT_BY_NAME, so the built table has the
// list's order whichever file a record comes from. Each record also defines a global symbol
// "<slot prefix><1000 + pos>", so two registrations of one name fail the link.
//
// A section name must be a string literal, and a position found by constant evaluation cannot
// become one; the record is therefore emitted by a small assembler block whose operands are the
// position and the record's fields. The block sits in a function that only carries it and is
// discarded at link time.
//
// Natively (the host unit tests) only the lookup is compiled: the tests build their own tables.
#pragma once

#include <vorex/compiler.h>

namespace vx {

// Deliberately not constexpr: constant evaluation that reaches it stops the build with its name.
void registry_name_not_in_committed_list();

consteval bool registry_name_eq(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

// Position of `name` in the committed list, plus 1000 so that four-digit section suffixes sort
// by position.
template <unsigned N>
consteval int registry_key(const char *const (&list)[N], const char *name) {
  for (unsigned i = 0; i < N; i++)
    if (registry_name_eq(list[i], name)) return 1000 + (int)i;
  registry_name_not_in_committed_list();
  return -1;
}

// Which names are still served by a stand-in in their owner's directory: one entry per
// stand-in registration, in the init data of the image (the boot-registry check prints them).
struct standin_entry {
  const char *kind;   // "option", "parameter"
  const char *name;   // the option text or the parameter name
  const char *owner;  // the owner's directory
};

}  // namespace vx

#define VX_REGISTRY_CAT_(a, b) a##b
#define VX_REGISTRY_CAT(a, b) VX_REGISTRY_CAT_(a, b)
#define VX_REGISTRY_UNIQUE(prefix) VX_REGISTRY_CAT(prefix, __COUNTER__)

#if defined(VOREX_NATIVE)
#define VX_ORDERED_RECORD(table, slot, key, fields, ...) static_assert((key) >= 1000)
#define VX_STANDIN_ENTRY(owner, kind, name) static_assert(sizeof(name) > 1)
#else
// Emits one record of `table` at the position `key`, labelled `slot` followed by the key:
// `fields` are assembler directives over the operands %1, %2 ... (the __VA_ARGS__ constraints);
// %c0 is the key.
#define VX_ORDERED_RECORD(table, slot, key, fields, ...)                                   \
  [[gnu::used, gnu::section(".discard.registry")]] static void VX_REGISTRY_UNIQUE(         \
      __vx_registry_record_)() {                                                          \
    __asm__(".pushsection " table ".%c0,\"a\"\n\t.balign 4\n\t.globl " slot "%c0\n" slot \
            "%c0:\n\t" fields "\n\t.popsection" ::"n"(key),                                \
            __VA_ARGS__);                                                                 \
  }
// `owner_dir` is the owner's directory as a string.
#define VX_STANDIN_ENTRY(owner_dir, kind, name)                                               \
  [[gnu::used, gnu::section(".init.standin_registry")]] static const vx::standin_entry       \
      VX_REGISTRY_UNIQUE(__vx_standin_entry_) = {kind, name, owner_dir}
#endif

// The stand-in entries (init data).
extern const vx::standin_entry __standin_registry_start[], __standin_registry_end[];
