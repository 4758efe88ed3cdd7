// External bus interface: base and configuration words of chip selects 0-4 and the SPI select
// word. The firmware describes the board's flash here; the kernel reads it and restores it
// after S3. All zero means no flash.
#include "word_table.h"

namespace vxb::soc {

std::unique_ptr<Block> make_ebi(Ctx &) {
  return std::make_unique<TableBlock>(0x124, std::initializer_list<WordSpec>{
      {.off = 0x000, .count = 10},  // base, configuration for chip selects 0-4
      {.off = 0x120},               // SPI select
  });
}

}  // namespace vxb::soc
