#include "riscv_filter.h"

namespace szc {

namespace {

uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; k++)
        p[k] = static_cast<uint8_t>(v >> (8 * k));
}

constexpr uint32_t kAuipc = 0x17;

// Decodes the JAL at p (opcode byte 0xEF) whose immediate the encoder replaced with the
// absolute target, stored as 20 bits from the top of byte 1 down to byte 3.
void DecodeJal(uint8_t* p, uint32_t pc) {
    const uint32_t absolute =
        (uint32_t(p[1] & 0xF0) << 13) | (uint32_t(p[2]) << 9) | (uint32_t(p[3]) << 1);
    const uint32_t rel = absolute - pc;
    // J-type immediate: inst[31] = imm[20], inst[30:21] = imm[10:1], inst[20] = imm[11],
    // inst[19:12] = imm[19:12].
    const uint32_t imm = ((rel >> 20) & 1) << 31 | ((rel >> 1) & 0x3FF) << 21 |
                         ((rel >> 11) & 1) << 20 | ((rel >> 12) & 0xFF) << 12;
    const uint32_t inst = (Load32(p) & 0xFFF) | imm;
    Store32(p, inst);
}

} // namespace

size_t RiscvDecode(uint32_t pos, uint8_t* buf, size_t size) {
    if (size < 8)
        return 0;
    const size_t last = size - 8;
    size_t i = 0;
    // Instructions are 2-byte aligned (the compressed extension), so every even offset is a
    // candidate.
    while (i <= last) {
        uint8_t* p = buf + i;
        if (p[0] == 0xEF) {
            // JAL: only calls that link through x1 (ra) or x5 (t0) were converted.
            if ((p[1] & 0x0D) == 0) {
                DecodeJal(p, pos + static_cast<uint32_t>(i));
                i += 4;
            } else {
                i += 2;
            }
            continue;
        }
        if ((p[0] & 0x7F) != kAuipc) {
            i += 2;
            continue;
        }
        uint32_t inst = Load32(p);
        const uint32_t rd = (inst >> 7) & 0x1F;
        uint32_t inst2;
        if (rd != 0 && rd != 2) {
            // An AUIPC pair the encoder left alone must still be written in the form the encoder
            // gives such input (so that the filter maps every input to one output): only when
            // the next word is a 32-bit instruction with rs1 == rd.
            inst2 = Load32(p + 4);
            const bool pair = ((inst2 & 3) == 3) && ((inst2 >> 15) & 0x1F) == rd;
            if (!pair) {
                i += 6;
                continue;
            }
            const uint32_t addr = (inst & 0xFFFFF000) + (inst2 >> 20);
            inst = kAuipc | (2u << 7) | (inst2 << 12);
            inst2 = addr;
        } else {
            // rd == x0 or x2: the encoder's own form when the low 12 bits of AUIPC carry a
            // 32-bit instruction's low bits (opcode bits 1..0 set) whose rs1 is neither x0
            // nor x2. AUIPC with rd x0 stays as it is.
            const uint32_t rs1 = inst >> 27;
            const bool special = rd == 2 && ((inst >> 12) & 3) == 3 && rs1 != 0 && rs1 != 2;
            if (!special) {
                i += 4;
                continue;
            }
            const uint32_t absolute =
                uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | uint32_t(p[7]);
            const uint32_t addr = absolute - (pos + static_cast<uint32_t>(i));
            inst2 = (inst >> 12) | (addr << 20);
            // The second instruction's 12-bit immediate is signed: AUIPC carries the rounded
            // upper part.
            inst = kAuipc | (rs1 << 7) | ((addr + 0x800) & 0xFFFFF000);
        }
        Store32(p, inst);
        Store32(p + 4, inst2);
        i += 8;
    }
    return i;
}

} // namespace szc
