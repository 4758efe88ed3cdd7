// Assembles MIPS source with GNU as and reads the instruction words back through objdump: the
// independent encoding the micro-assembler is checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `flags` are extra assembler options (-march=..., ASE switches). The source is assembled
// little-endian with reordering, macros and $at use switched off, so every line is exactly one
// machine instruction. Returns the .text words in order; on an assembler error the vector is
// empty and *error holds the assembler's messages.
std::vector<uint32_t> gnu_assemble(const std::string &flags, const std::string &source,
                                   std::string *error);
