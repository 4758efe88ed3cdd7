/* The relocatable link of a module: its exports sorted by name into one "__ksymtab" (the
   loader binary-searches it), everything else as the compiler made it. */
SECTIONS
{
  __ksymtab : { *(SORT_BY_NAME(__ksymtab.*)) }
}
