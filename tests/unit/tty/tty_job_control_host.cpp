// The host build has no job control: every caller counts as being in the line's foreground.
struct tty_struct;
int tty_check_change(struct tty_struct *) { return 0; }
