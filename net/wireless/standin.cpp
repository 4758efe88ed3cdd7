// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

VX_STANDIN(net/wireless) bool param_cfg80211__cfg80211_disable_40mhz_24ghz;
VX_STANDIN(net/wireless) char *param_cfg80211__ieee80211_regdom;

VX_STANDIN_PARAM(net/wireless, "cfg80211.cfg80211_disable_40mhz_24ghz", &param_ops_bool, 0644, 0, &param_cfg80211__cfg80211_disable_40mhz_24ghz);
VX_STANDIN_PARAM(net/wireless, "cfg80211.ieee80211_regdom", &param_ops_charp, 0644, 0, &param_cfg80211__ieee80211_regdom);
