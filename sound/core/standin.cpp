// Stand-ins of this directory's built-in parameters: until the code that owns them is built, each
// parameter stores its value in a variable of its own here.
#include <vorex/moduleparam.h>
#include <vorex/standin.h>

// Each parameter's value lives in its own global here, and the matching registration below passes
// that global's address.
VX_STANDIN(sound/core) int param_soundcore__preclaim_oss;
VX_STANDIN(sound/core) int param_snd__cards_limit;
VX_STANDIN(sound/core) int param_snd__major;
// The eight slots are char pointers, and their registration handles them through param_ops_charp
// by way of the descriptor on the next line.
VX_STANDIN(sound/core) char *param_snd__slots[8];
// The 8 and sizeof(char *) repeat the length and element type of param_snd__slots. If the array
// declaration changes, this descriptor must change with it, or it will describe a different array
// from the one it points at.
static const struct param_array param_snd__slots_arr = {8, sizeof(char *), nullptr, &param_ops_charp, param_snd__slots};
VX_STANDIN(sound/core) bool param_snd_timer__timer_tstamp_monotonic;
VX_STANDIN(sound/core) int param_snd_timer__timer_limit;
VX_STANDIN(sound/core) int param_snd_pcm__maximum_substreams;
VX_STANDIN(sound/core) int param_snd_pcm__preallocate_dma;
VX_STANDIN(sound/core) int param_snd_pcm_oss__nonblock_open;
// Both OSS map arrays hold 8 ints, and each gets its own descriptor that repeats that length.
VX_STANDIN(sound/core) int param_snd_pcm_oss__adsp_map[8];
static const struct param_array param_snd_pcm_oss__adsp_map_arr = {8, sizeof(int), nullptr, &param_ops_int, param_snd_pcm_oss__adsp_map};
VX_STANDIN(sound/core) int param_snd_pcm_oss__dsp_map[8];
static const struct param_array param_snd_pcm_oss__dsp_map_arr = {8, sizeof(int), nullptr, &param_ops_int, param_snd_pcm_oss__dsp_map};
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_resolution;
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_subdevice;
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_device;
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_card;
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_sclass;
VX_STANDIN(sound/core) int param_snd_seq__seq_default_timer_class;
// This array has 15 entries, unlike the others' 8, and its descriptor repeats 15.
VX_STANDIN(sound/core) int param_snd_seq__seq_client_load[15];
static const struct param_array param_snd_seq__seq_client_load_arr = {15, sizeof(int), nullptr, &param_ops_int, param_snd_seq__seq_client_load};

// Each registration pairs a dotted name with the ops matching its variable's type, mode 0644 and
// the variable's address. The ops are int, bool, or param_array_ops for the four arrays.
VX_STANDIN_PARAM(sound/core, "soundcore.preclaim_oss", &param_ops_int, 0644, 0, &param_soundcore__preclaim_oss);
VX_STANDIN_PARAM(sound/core, "snd.cards_limit", &param_ops_int, 0644, 0, &param_snd__cards_limit);
VX_STANDIN_PARAM(sound/core, "snd.major", &param_ops_int, 0644, 0, &param_snd__major);
// Array parameters pass the address of their descriptor rather than of the array. param_array_ops
// then reaches the elements through it, using the element ops stored inside.
VX_STANDIN_PARAM(sound/core, "snd.slots", &param_array_ops, 0644, 0, &param_snd__slots_arr);
// This is the only bool variable, so it is the only one paired with param_ops_bool; the ops must
// match the variable's declared type.
VX_STANDIN_PARAM(sound/core, "snd_timer.timer_tstamp_monotonic", &param_ops_bool, 0644, 0, &param_snd_timer__timer_tstamp_monotonic);
VX_STANDIN_PARAM(sound/core, "snd_timer.timer_limit", &param_ops_int, 0644, 0, &param_snd_timer__timer_limit);
VX_STANDIN_PARAM(sound/core, "snd_pcm.maximum_substreams", &param_ops_int, 0644, 0, &param_snd_pcm__maximum_substreams);
VX_STANDIN_PARAM(sound/core, "snd_pcm.preallocate_dma", &param_ops_int, 0644, 0, &param_snd_pcm__preallocate_dma);
VX_STANDIN_PARAM(sound/core, "snd_pcm_oss.nonblock_open", &param_ops_int, 0644, 0, &param_snd_pcm_oss__nonblock_open);
VX_STANDIN_PARAM(sound/core, "snd_pcm_oss.adsp_map", &param_array_ops, 0644, 0, &param_snd_pcm_oss__adsp_map_arr);
VX_STANDIN_PARAM(sound/core, "snd_pcm_oss.dsp_map", &param_array_ops, 0644, 0, &param_snd_pcm_oss__dsp_map_arr);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_resolution", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_resolution);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_subdevice", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_subdevice);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_device", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_device);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_card", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_card);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_sclass", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_sclass);
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_default_timer_class", &param_ops_int, 0644, 0, &param_snd_seq__seq_default_timer_class);
// This is the last registration, and it covers the 15-int client-load array through its
// descriptor.
VX_STANDIN_PARAM(sound/core, "snd_seq.seq_client_load", &param_array_ops, 0644, 0, &param_snd_seq__seq_client_load_arr);
