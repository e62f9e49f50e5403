// The external interface: three channels of serial devices at 0xCC006800-0xCC00683B.
//
// Each channel has five registers (20 bytes): status (interrupt bits and masks, chip select),
// DMA address, DMA length, control and immediate data. A transfer starts when the game writes the
// control register with its start bit: an immediate transfer moves one to four bytes through the
// data register, a DMA moves a block between guest memory and the device. Every transfer completes
// inside that write and sets the channel's transfer-complete bit.
//
// Two devices exist, both on channel 0: device 0, the memory card in slot A (exi_card.cpp), and
// device 1, the boot ROM and clock chip (exi_clock.cpp). Every other device answers zeros. A card
// DMA copies the block at once (the card's own fast path); any other DMA moves byte by byte through
// exi_transfer_byte. Chip select on channel 0 begins and ends the devices' commands: selecting a
// device starts a command, deselecting the card finishes one (the card erases, programs and saves
// then).
//
// The line (cause bit 4) is raised exactly when some channel has an interrupt bit set together with
// its mask: EXI interrupt (bit 1, mask bit 0), transfer complete (3, 2), insertion (11, 10).
//
// Only a GameCube has this interface attached; on a Wii its addresses stay plain registers.
//
// Invariants:
//   1. The line follows the rule above after every change of a status word or of the card.
//   2. A DMA never touches guest memory outside one guest RAM region: the range is checked whole.
//
// Threads: the guest thread only.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#define EXI_FIRST 0x006800u // register-file indexes
#define EXI_END 0x00683Cu
#define EXI_CHANNEL_BYTES 20u
#define EXI_AT_STATUS 0u
#define EXI_AT_DMA_ADDRESS 4u
#define EXI_AT_DMA_LENGTH 8u
#define EXI_AT_CONTROL 12u
#define EXI_AT_DATA 16u

#define EXI_STATUS_INTERRUPT 0x2u
#define EXI_STATUS_COMPLETE 0x8u
#define EXI_STATUS_INSERTION 0x800u
#define EXI_STATUS_CLEARED 0x80Au // the interrupt bits: cleared by writing 1
#define EXI_STATUS_PRESENT 0x1000u
#define EXI_STATUS_SELECT 0x380u
#define EXI_DMA_ADDRESS_MASK 0x1FFFFFE0u
#define EXI_DMA_LENGTH_MASK 0x03FFFFE0u
#define EXI_CONTROL_START 0x1u
#define EXI_CONTROL_DMA 0x2u

enum exi_direction { EXI_READ = 0, EXI_WRITE = 1, EXI_READ_WRITE = 2 };

struct exi_channel {
    uint32_t status, dma_address, dma_length, control, data;
};

struct exi_state {
    exi_channel channels[EXI_CHANNELS];
};

static constinit exi_state exi = {};

// ---- the line ----

void exi_update_interrupt(void) {
    if (gamecube_mode && exi_card_wants_interrupt())
        exi.channels[0].status |= EXI_STATUS_INTERRUPT;
    bool raised = false;
    for (const exi_channel &c : exi.channels)
        raised |= (c.status & (c.status << 1) & (EXI_STATUS_INTERRUPT | EXI_STATUS_COMPLETE | EXI_STATUS_INSERTION)) != 0;
    if (raised)
        raise_irq(HW_IRQ_EXTERNAL);
    else
        clear_irq(HW_IRQ_EXTERNAL);
}

// ---- bytes ----

static bool exi_card_selected(const exi_channel *c) { return (c->status & EXI_STATUS_SELECT) == EXI_SELECT_DEVICE0; }

uint8_t exi_transfer_byte(int channel, uint8_t out) {
    if (channel != 0)
        return 0;
    uint32_t select = exi.channels[0].status & EXI_STATUS_SELECT;
    if (select == EXI_SELECT_DEVICE1)
        return exi_clock_byte(out);
    if (select == EXI_SELECT_DEVICE0 && gamecube_mode)
        return exi_card_byte(out);
    return 0;
}

// ---- transfers ----

// Sends the top k bytes of the data register, high byte first; the answers land in the same places.
static void exi_immediate(int channel, exi_channel *c) {
    uint32_t k = ((c->control >> 4) & 3) + 1;
    uint32_t direction = (c->control >> 2) & 3;
    uint32_t answers = 0;
    for (uint32_t i = 0; i < k; i++) {
        uint32_t shift = 24 - 8 * i;
        uint8_t out = direction == EXI_READ ? 0 : (uint8_t)(c->data >> shift);
        answers |= (uint32_t)exi_transfer_byte(channel, out) << shift;
    }
    if (direction != EXI_WRITE)
        c->data = answers;
}

// Keeps invariant 2.
static void exi_dma_bytes(int channel, const exi_channel *c) {
    uint32_t address = c->dma_address | 0x80000000u;
    if (!guest_range_is_ram(address, c->dma_length)) {
        gap_hit("hw.gc_memory_card", address);
        return;
    }
    uint8_t *memory = guest_host(address);
    bool read = ((c->control >> 2) & 3) == EXI_READ;
    if (read)
        watch_before_write(memory, c->dma_length);
    for (uint32_t i = 0; i < c->dma_length; i++) {
        if (read)
            memory[i] = exi_transfer_byte(channel, 0);
        else
            (void)exi_transfer_byte(channel, memory[i]);
    }
}

static void exi_dma(int channel, const exi_channel *c) {
    bool card = channel == 0 && exi_card_selected(c) && gamecube_mode && exi_card_present();
    if (!card) {
        if (c->dma_length)
            exi_dma_bytes(channel, c);
        return;
    }
    bool to_card = ((c->control >> 2) & 3) == EXI_WRITE;
    if (!exi_card_dma(c->dma_address | 0x80000000u, c->dma_length, to_card))
        gap_hit("hw.gc_memory_card", c->dma_address | 0x80000000u);
}

static void exi_transfer(int channel) {
    exi_channel *c = &exi.channels[channel];
    bool unmodelled_card = channel == 0 && exi_card_selected(c) && (!gamecube_mode || !exi_card_present());
    if ((channel == 1 && (c->status & EXI_STATUS_SELECT)) || unmodelled_card)
        gap_hit("hw.gc_memory_card", (uint32_t)channel);
    if (c->control & EXI_CONTROL_DMA)
        exi_dma(channel, c);
    else
        exi_immediate(channel, c);
    c->control &= ~EXI_CONTROL_START;
    c->status |= EXI_STATUS_COMPLETE;
    exi_update_interrupt();
}

// ---- the registers ----

static void exi_write_status(int channel, uint32_t value) {
    exi_channel *c = &exi.channels[channel];
    uint32_t old = c->status;
    c->status = (old & ~value & EXI_STATUS_CLEARED) | (value & ~EXI_STATUS_CLEARED);
    uint32_t was = old & EXI_STATUS_SELECT, now = c->status & EXI_STATUS_SELECT;
    if (channel == 0 && was != now) {
        if (now == EXI_SELECT_DEVICE1)
            exi_clock_select();
        if (gamecube_mode && now == EXI_SELECT_DEVICE0)
            exi_card_select();
        if (gamecube_mode && was == EXI_SELECT_DEVICE0)
            exi_card_deselect();
    }
    exi_update_interrupt();
}

static uint32_t *exi_word(exi_channel *c, uint32_t offset) {
    switch (offset) {
    case EXI_AT_STATUS: return &c->status;
    case EXI_AT_DMA_ADDRESS: return &c->dma_address;
    case EXI_AT_DMA_LENGTH: return &c->dma_length;
    case EXI_AT_CONTROL: return &c->control;
    default: return &c->data;
    }
}

static bool exi_owns(uint32_t address) {
    uint32_t index = address & 0xFFFFFFu;
    return index >= EXI_FIRST && index < EXI_END;
}

bool exi_read(uint32_t address, int size, uint32_t *value) {
    if (!exi_owns(address))
        return false;
    uint32_t at = (address & 0xFFFFFFu) - EXI_FIRST;
    int channel = (int)(at / EXI_CHANNEL_BYTES);
    uint32_t offset = at % EXI_CHANNEL_BYTES & ~3u;
    uint32_t word = *exi_word(&exi.channels[channel], offset);
    if (offset == EXI_AT_STATUS && channel == 0 && gamecube_mode && exi_card_present())
        word |= EXI_STATUS_PRESENT;
    *value = hw_word_bytes(word, address, size);
    return true;
}

bool exi_write(uint32_t address, uint32_t value, int size) {
    if (!exi_owns(address))
        return false;
    uint32_t at = (address & 0xFFFFFFu) - EXI_FIRST;
    int channel = (int)(at / EXI_CHANNEL_BYTES);
    uint32_t offset = at % EXI_CHANNEL_BYTES & ~3u;
    exi_channel *c = &exi.channels[channel];
    uint32_t word = hw_word_merge(*exi_word(c, offset), address, value, size);
    switch (offset) {
    case EXI_AT_STATUS: exi_write_status(channel, word); break;
    case EXI_AT_DMA_ADDRESS: c->dma_address = word & EXI_DMA_ADDRESS_MASK; break;
    case EXI_AT_DMA_LENGTH: c->dma_length = word & EXI_DMA_LENGTH_MASK; break;
    case EXI_AT_CONTROL:
        c->control = word;
        if (word & EXI_CONTROL_START)
            exi_transfer(channel);
        break;
    default: c->data = word; break;
    }
    return true;
}

static const hw_device exi_device = {
    .name = "external",
    .read = exi_read,
    .write = exi_write,
};

void exi_start(void) {
    exi_shutdown();
    exi_clock_init();
    exi_card_load();
    uint32_t size = 0;
    const uint8_t *image = exi_card_image(&size);
    if (image)
        exi_clock_set_flash_id(image);
    exi.channels[0].status |= EXI_STATUS_INSERTION;
    exi.channels[1].status |= EXI_STATUS_INSERTION;
    hw_attach(HW_SLOT_EXTERNAL, &exi_device);
}

void exi_shutdown(void) {
    exi_card_unload();
    exi_clock_shutdown();
    exi = {};
}
