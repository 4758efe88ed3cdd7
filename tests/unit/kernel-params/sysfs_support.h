// Recording copies of the sysfs calls the parameter code makes: natively there is no sysfs, so
// each call is noted (what, which kobject, which group or file) and succeeds.
#pragma once

#include <string>
#include <vector>

struct sysfs_call {
  std::string op;    // "create_group", "remove_group", "create_file"
  std::string kobj;  // the kobject's name
  std::string name;  // the group's or the file's name
};
extern std::vector<sysfs_call> sysfs_calls;
