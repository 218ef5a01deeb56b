// A model of the FPGA's host interface for the library's block transfers:
// commands set up through the host-interface registers, the three FIFO
// levels and the 4-byte data port, with the FPGA's memory at physical
// 0x10000000 of /dev/mem. Other registers are the register window of
// /dev/mem. It records what the library did, and can be told to misbehave.
#pragma once

#include "fpga_util.h"
#include "physmem.h"

#include <cstdint>
#include <string>
#include <vector>

class HifModel {
public:
    static constexpr uint64_t kMemoryBase = 0x10000000;

    HifModel();   // installs itself as the library's backend
    ~HifModel();  // and removes itself

    struct Command {
        uint32_t control, mode, base, count;
        bool operator==(const Command &o) const
        {
            return control == o.control && mode == o.mode && base == o.base && count == o.count;
        }
    };
    std::vector<Command> commands;
    std::vector<uint32_t> readChunks;  // words popped between read-level polls
    int alevelReads = 0, wlevelReads = 0;
    uint64_t pushedWords = 0;
    void flushChunk();  // ends the read chunk now being counted

    // Misbehaviour: a fixed address or write level, a read level that never
    // rises, and this many write-level reads during a write burst answering
    // 0 (no room) before room comes.
    int stuckAlevel = -1, stuckWlevel = -1;
    bool readNeverFills = false;
    int noRoomReads = 0;

private:
    static uint32_t regRead(uint32_t address, int width);
    static void regWrite(uint32_t address, uint32_t value, int width);
    static void fifoWrite(uint32_t word);
    static uint32_t fifoRead();

    physmem_window regs_{}, memory_{};
    uint32_t control_ = 0, mode_ = 0, base_ = 0, count_ = 0;
    uint64_t at_ = 0, left_ = 0;  // the running command's memory address and bytes still to move
    uint32_t pops_ = 0;
};
