// The RISC-V branch filter of 7z (coder id 0B) in its decoding direction. The encoder rewrote
// JAL calls through ra or t0 and AUIPC pairs (AUIPC followed by a 32-bit instruction whose rs1
// is AUIPC's rd) so that their targets are absolute; this turns them back into pc-relative
// instructions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace szc {

// Decodes buf in place, pos being the stream offset of buf[0]. Returns how many leading bytes
// are final: the rest (fewer than 8 bytes) must be passed again with more data after it, or
// left as they are at the end of the stream.
size_t RiscvDecode(uint32_t pos, uint8_t* buf, size_t size);

} // namespace szc
