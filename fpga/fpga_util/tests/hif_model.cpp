/*
 * Plays the FPGA's side of the host interface behind the library's backend hooks. A write to the
 * control register records a command and starts a burst from the address and count set before it;
 * FIFO calls then move words between the library and the mapped FPGA memory. Registers it does not
 * serve go to the mapped register window. The hooks are plain functions that find the instance
 * through one file-level pointer, so only one model can be in use at a time.
 */
#include "hif_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {
HifModel *model;
} // namespace

HifModel::HifModel()
{
    if (physmem_map(&regs_, 0x40000000, FPGA_REG_WINDOW_SIZE) != PHYSMEM_OK ||
        physmem_map(&memory_, kMemoryBase, 0x10000000) != PHYSMEM_OK)
        throw std::runtime_error("map /dev/mem");
    model = this;
    static const fpga_util_backend backend = {&HifModel::regRead, &HifModel::regWrite, &HifModel::fifoWrite,
                                              &HifModel::fifoRead};
    fpga_util_set_backend(&backend);
}

HifModel::~HifModel()
{
    // The hooks are removed first, because they dereference model and use both mappings.
    fpga_util_set_backend(nullptr);
    model = nullptr;
    physmem_unmap(&memory_);
    physmem_unmap(&regs_);
}

// Ends the current group of popped words; an empty group is not recorded.
void HifModel::flushChunk()
{
    if (pops_)
        readChunks.push_back(pops_);
    pops_ = 0;
}

uint32_t HifModel::regRead(uint32_t address, int width)
{
    HifModel &m = *model;
    switch (address) {
    case HOST_INTERFACE_ADDRESS_LEVEL_ADDR:
        m.alevelReads++;
        return m.stuckAlevel >= 0 ? uint32_t(m.stuckAlevel) : HOST_INTERFACE_FIFO_EMPTY;
    case HOST_INTERFACE_WRITE_LEVEL_ADDR:
        m.wlevelReads++;
        if (m.stuckWlevel >= 0)
            return uint32_t(m.stuckWlevel);
        // Refusals are used up only while a write burst still has words to come, so the waits
        // before and after a burst see an empty FIFO.
        if (m.noRoomReads > 0 && m.control_ == HOST_INTERFACE_CMD_WRITE && m.left_ > 0) {
            m.noRoomReads--;
            return 0;
        }
        return HOST_INTERFACE_FIFO_EMPTY;  // the FPGA drains the FIFO at once
    case HOST_INTERFACE_READ_LEVEL_ADDR:
        m.flushChunk();
        if (m.readNeverFills || m.control_ != HOST_INTERFACE_CMD_READ)
            return 0;
        // Reports whole entries ready, capped at 64: with 1040 bytes left, 65 becomes 0x40, and
        // with 16 left it is 1.
        return uint32_t(std::min<uint64_t>(m.left_ / 16, 0x40));
    }
    volatile uint8_t *at = static_cast<volatile uint8_t *>(m.regs_.addr) + address;
    return width == 32 ? *reinterpret_cast<volatile uint32_t *>(at)
                       : width == 16 ? *reinterpret_cast<volatile uint16_t *>(at) : *at;
}

void HifModel::regWrite(uint32_t address, uint32_t value, int width)
{
    HifModel &m = *model;
    switch (address) {
    case HOST_INTERFACE_BASE_ADDR:
        m.base_ = value;
        return;
    case HOST_INTERFACE_BYTE_COUNT_ADDR:
        m.count_ = value;
        return;
    case HOST_INTERFACE_MODE_ADDR:
        m.mode_ = value;
        return;
    // The address and count are copied to at_ and left_, which the FIFO calls advance, so base_
    // and count_ keep the programmed values.
    case HOST_INTERFACE_CONTROL_ADDR:
        m.control_ = value;
        m.commands.push_back({value, m.mode_, m.base_, m.count_});
        m.at_ = m.base_;
        m.left_ = m.count_;
        return;
    }
    volatile uint8_t *at = static_cast<volatile uint8_t *>(m.regs_.addr) + address;
    if (width == 32)
        *reinterpret_cast<volatile uint32_t *>(at) = value;
    else if (width == 16)
        *reinterpret_cast<volatile uint16_t *>(at) = uint16_t(value);
    else
        *at = uint8_t(value);
}

void HifModel::fifoWrite(uint32_t word)
{
    HifModel &m = *model;
    m.pushedWords++;
    // Catches the library pushing more words than the burst's byte count allows, or pushing during
    // a read.
    if (m.control_ != HOST_INTERFACE_CMD_WRITE || m.left_ < 4)
        throw std::logic_error("word pushed without a write burst");
    std::memcpy(static_cast<uint8_t *>(const_cast<void *>(m.memory_.addr)) + m.at_, &word, 4);
    m.at_ += 4;
    m.left_ -= 4;
}

uint32_t HifModel::fifoRead()
{
    HifModel &m = *model;
    if (m.control_ != HOST_INTERFACE_CMD_READ || m.left_ < 4)
        throw std::logic_error("word popped without a read burst");
    uint32_t word;
    std::memcpy(&word, static_cast<const uint8_t *>(const_cast<const void *>(m.memory_.addr)) + m.at_, 4);
    m.at_ += 4;
    m.left_ -= 4;
    // Counted so that the next read-level access can record how many words were taken between two
    // level checks.
    m.pops_++;
    return word;
}
