// The parts of a uevent that need only memory: the environment builder's limits and the action
// words user space writes.
#include <gtest/gtest.h>

#include <string>

#include "kernel_fixture.h"
#include <vorex/errno.h>
#include <vorex/kobject.h>

TEST(UeventEnv, ThirtyThirdVariableIsRefused) {
  auto env = std::make_unique<kobj_uevent_env>();
  for (int i = 0; i < UEVENT_NUM_ENVP; i++) ASSERT_EQ(0, add_uevent_var(env.get(), "K%d=v", i));
  fixture::clear_log();
  int used = env->buflen;
  EXPECT_EQ(-ENOMEM, add_uevent_var(env.get(), "ONE=more"));
  EXPECT_NE(std::string::npos, fixture::log().find("add_uevent_var: too many keys"));
  EXPECT_EQ(UEVENT_NUM_ENVP, env->envp_idx);
  EXPECT_EQ(used, env->buflen);
  EXPECT_STREQ("K31=v", env->envp[31]);
}

TEST(UeventEnv, VariableThatDoesNotFitLeavesTheEnvironment) {
  auto env = std::make_unique<kobj_uevent_env>();
  std::string big(UEVENT_BUFFER_SIZE - 10, 'x');
  ASSERT_EQ(0, add_uevent_var(env.get(), "A=%s", big.c_str()));  // 2040 bytes with its NUL
  fixture::clear_log();
  // Seven bytes and a NUL fill the 8 left exactly: refused, since the text needs all the room.
  EXPECT_EQ(-ENOMEM, add_uevent_var(env.get(), "B=12345"));
  EXPECT_NE(std::string::npos, fixture::log().find("add_uevent_var: buffer size too small"));
  EXPECT_EQ(1, env->envp_idx);
  EXPECT_EQ((int)big.size() + 3, env->buflen);
  EXPECT_EQ(0, add_uevent_var(env.get(), "B=1234"));
  EXPECT_STREQ("B=1234", env->envp[1]);
}

TEST(UeventEnv, ActionWords) {
  struct {
    const char *text;
    size_t len;
    int result;
    kobject_action action;
  } cases[] = {
      {"change\n", 7, 0, KOBJ_CHANGE}, {"add", 3, 0, KOBJ_ADD},   {"offline", 7, 0, KOBJ_OFFLINE},
      {"chang", 5, -EINVAL, KOBJ_ADD}, {"changes", 7, -EINVAL, KOBJ_ADD}, {"", 0, -EINVAL, KOBJ_ADD},
      {"\n", 1, -EINVAL, KOBJ_ADD},
  };
  for (auto &c : cases) {
    kobject_action a = KOBJ_ADD;
    EXPECT_EQ(c.result, kobject_action_type(c.text, c.len, &a)) << c.text;
    EXPECT_EQ(c.action, a) << c.text;
  }
}
