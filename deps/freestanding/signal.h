/* liblzma's single-threaded build declares a signal-mask helper that its decoders never call; these
 * declarations let it compile (a call would fail to link, as there is nothing behind them). */
#ifndef VOREX_DEPS_SIGNAL_H
#define VOREX_DEPS_SIGNAL_H
typedef unsigned long sigset_t;
int sigprocmask(int how, const sigset_t *set, sigset_t *oldset);
#endif
