/*
 * Runs the external GNU assembler and objdump on a source string inside a private temporary
 * directory and returns the disassembled .text words. The source is written with fixed .set
 * directives in front, assembled, then dumped with -z so zero words still appear, and each
 * instruction line's hex word is parsed. Any failing step returns an empty vector and puts a
 * message in *error. temp_dir removes the directory and its four fixed files on every return path.
 */
#include "gnu_as.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// path stays empty when mkdtemp fails, which gnu_assemble reports and which makes the destructor
// do nothing.
struct temp_dir {
  std::string path;
  temp_dir() {
    char tmpl[] = "/tmp/uasm-test-XXXXXX";
    if (mkdtemp(tmpl))
      path = tmpl;
  }
  ~temp_dir() {
    if (path.empty())
      return;
    for (const char *f : {"/in.s", "/out.o", "/as.err", "/dump.txt"})
      unlink((path + f).c_str());
    rmdir(path.c_str());
  }
};

}  // namespace

std::vector<uint32_t> gnu_assemble(const std::string &flags, const std::string &source,
                                   std::string *error) {
  std::vector<uint32_t> words;
  temp_dir dir;
  if (dir.path.empty()) {
    *error = "mkdtemp failed";
    return words;
  }
  {
    // The inner scope closes the stream, so in.s is flushed before as reads it.
    std::ofstream s(dir.path + "/in.s");
    s << "\t.set noreorder\n\t.set noat\n\t.set nomacro\n\t.text\n" << source << "\n";
  }
  // Debian's as puts a sync before every ll/sc (a Loongson 3 erratum) unless told not to.
  std::string as = std::string(MIPSEL_AS) + " -EL -mno-fix-loongson3-llsc " + flags + " -o " + dir.path + "/out.o " +
                   dir.path + "/in.s 2>" + dir.path + "/as.err";
  if (system(as.c_str()) != 0) {
    *error = slurp(dir.path + "/as.err");
    return words;
  }
  std::string dump = std::string(MIPSEL_OBJDUMP) + " -d -z -j .text " + dir.path + "/out.o >" +
                     dir.path + "/dump.txt";
  if (system(dump.c_str()) != 0) {
    *error = "objdump failed";
    return words;
  }
  // Instruction lines look like "   c:\t0bffffff \tj\t0xffffffc".
  std::istringstream lines(slurp(dir.path + "/dump.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long addr;
    unsigned int word;
    char colon;
    std::istringstream ls(line);
    // Header and label lines are skipped here: a label line such as "00000000 <.text>:" parses an
    // address but then meets '<' instead of ':'.
    if (!(ls >> std::hex >> addr >> colon) || colon != ':')
      continue;
    std::string hexword;
    // Only a field of exactly eight hex digits is taken as an instruction word.
    if (!(ls >> hexword) || hexword.size() != 8)
      continue;
    if (sscanf(hexword.c_str(), "%8x", &word) != 1)
      continue;
    words.push_back(word);
  }
  // as pads .text to its section alignment with nops; the caller knows how many it asked for.
  return words;
}
