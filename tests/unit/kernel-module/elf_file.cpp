/*
 * Reads one test module file whole into memory; when it is missing, the test fails and the
 * returned bytes are empty.
 */
#include "elf_file.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

elf_file load_test_module(const std::string &name) {
  elf_file f;
  std::ifstream in(std::string(VOREX_TEST_MODULES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing " << VOREX_TEST_MODULES << "/" << name << " (build the MIPS tree first)";
  f.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return f;
}
