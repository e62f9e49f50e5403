// Console hardware: the memory-mapped registers, the interrupt lines and the console's interfaces.
//
// Chief header of the hardware subsystem. Every guest access to a hardware register goes through
// hw_read/hw_write, which route it to the device that owns the address; a register nobody owns is
// plain memory in the register file. The processor interface's interrupt cause and mask decide what
// the interrupt poll (runtime, time.cpp) delivers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- shared constants ----

// Interrupt cause bits (bit numbers) of the processor interface.
enum hw_irq {
    HW_IRQ_RESET = 1,      // the reset switch
    HW_IRQ_DISC = 2,       // disc interface
    HW_IRQ_SERIAL = 3,     // serial interface
    HW_IRQ_EXTERNAL = 4,   // external interface
    HW_IRQ_AUDIO = 5,      // audio interface
    HW_IRQ_DSP = 6,        // DSP: audio DMA, ARAM DMA, the DSP itself
    HW_IRQ_VIDEO = 8,      // video interface
    HW_IRQ_TOKEN = 9,      // pixel engine token
    HW_IRQ_DRAW_DONE = 10, // pixel engine finish
    HW_IRQ_FIFO = 11,      // command processor FIFO
    HW_IRQ_IPC = 14,       // IPC (Wii)
};

#define HW_FILE_BYTES 0x1000000u // the register file: 16 MiB, indexed by address & 0xFFFFFF

// Register addresses the bus and its modules handle themselves.
#define HW_CAUSE_ADDR 0xCC003000u
#define HW_MASK_ADDR 0xCC003004u
#define HW_REVISION_ADDR 0xCC00302Cu
#define HW_VIDEO_STATUS_ADDR 0xCC00206Eu
#define HW_DISPLAY_INTERRUPT_ADDR 0xCC002030u // four registers, 4 bytes apart
#define HW_DSP_CONTROL_ADDR 0xCC00500Au
#define HW_ARAM_DMA_MAIN_ADDR 0xCC005020u
#define HW_ARAM_DMA_ARAM_ADDR 0xCC005024u
#define HW_ARAM_DMA_COUNT_ADDR 0xCC005028u
#define HW_AUDIO_CONTROL_ADDR 0xCC006C00u
#define HW_SAMPLE_COUNTER_ADDR 0xCC006C08u
#define HW_AUDIO_TIMING_ADDR 0xCC006C0Cu

// ---- shared records ----

// A device on the register bus. Each device's module defines one const instance at the bottom of
// its file and attaches it with hw_attach from its start function (after hardware_start); until a
// device is attached its slot holds one that claims nothing, so its registers behave as plain
// memory, except the framebuffer's, whose peeks read 0 and pokes are dropped.
struct hw_device {
    const char *name;
    // True when the address is the device's; *value then holds what the read returns (right-aligned).
    bool (*read)(uint32_t address, int size, uint32_t *value);
    // True when the address is the device's and it took the write.
    bool (*write)(uint32_t address, uint32_t value, int size);
};

// The bus's device slots. Reads are offered to the embedded framebuffer first, then to the video
// interface, the DSP mailboxes, audio DMA, disc, serial, external, IPC and graphics; writes to the
// framebuffer, then disc, serial, external, IPC, graphics, the DSP mailboxes and audio DMA.
enum hw_slot {
    HW_SLOT_EFB,       // embedded-framebuffer peeks and pokes (0x08…, 0xC8…)
    HW_SLOT_VIDEO,     // the beam position at 0xCC00202C/0xCC00202E (reads only)
    HW_SLOT_DSP,       // DSP mailboxes 0xCC005000-0xCC005007
    HW_SLOT_AUDIO_DMA, // 0xCC005030-0xCC00503B
    HW_SLOT_DISC,      // 0xCC006000-0xCC006027 (GameCube mode)
    HW_SLOT_SERIAL,    // 0xCC006400-0xCC0064FF
    HW_SLOT_EXTERNAL,  // 0xCC006800-0xCC00683B
    HW_SLOT_IPC,       // 0xCD000000-0xCD00000F and 0xCD800000…
    HW_SLOT_GRAPHICS,  // command processor, pixel engine, FIFO control
    HW_SLOTS,
};

// ---- hw.cpp: the register bus ----
// Exported: hw_read, hw_write, hw_peek, hw_poke.

extern "C" {
uint32_t hw_read(uint32_t address, int size);
void hw_write(uint32_t address, uint32_t value, int size);
// The register file alone: no device, no report, no side effect.
uint32_t hw_peek(uint32_t address, int size);
void hw_poke(uint32_t address, uint32_t value, int size);
}
// For devices that keep whole 32-bit registers: the bytes an access of `size` at `address` reads
// from the register word holding it, and the word after such a write (bytes outside it dropped).
uint32_t hw_word_bytes(uint32_t word, uint32_t address, int size);
uint32_t hw_word_merge(uint32_t word, uint32_t address, uint32_t value, int size);
// Puts a device in its bus slot (null: the slot's absent device again).
void hw_attach(hw_slot slot, const hw_device *device);
void hardware_start(void);
// Advances the hardware that has no device of its own, from every interrupt poll.
void hardware_update(uint64_t now);
void hardware_describe(void);
void hw_init(void);
void hw_shutdown(void);

// ---- pi.cpp: the processor interface: interrupt cause and mask, reset and power buttons ----

void raise_irq(int bit);
void clear_irq(int bit);
bool irq_pending(void);
// The cause register as read: the lines, with bit 16 set unless the reset switch is held.
uint32_t pi_cause_read(uint64_t now);
// A write of the cause register: bits written as 1 are cleared.
void pi_cause_clear(uint32_t bits);
// For the video interface: sets bit 31 of display-interrupt register n and raises the video line.
void vi_display_interrupt(int n);
// Clears the video line when no display-interrupt register has bit 31 set.
void update_video_interrupt(void);
// From any thread; the press takes effect at the next hardware update. The power button answers
// whether the game listens for it (and will turn itself off); when it doesn't, whoever pressed it
// turns the console off.
void reset_button_press(void);
bool power_button_press(void);
void pi_update_buttons(uint64_t now);
void pi_init(void);
void pi_shutdown(void);

// ---- ai.cpp: the audio interface's sample counter and control register ----

uint32_t ai_counter_read(uint64_t now);
void ai_counter_write(uint64_t now, uint32_t value);
void audio_control_write(uint32_t value);
// Raises the audio interrupt when the counter passes the interrupt timing value while playing.
void ai_update(uint64_t now);
void ai_start(void);
void ai_init(void);
void ai_shutdown(void);

// ---- dspi.cpp: the DSP interface: control register, DSP line and ARAM DMA ----

void dsp_control_set(uint32_t value);
// The control register as read: the stored bits with the DSP's own bits merged in.
uint32_t dspi_control_read(void);
void audio_dma_interrupt(void);
void dsp_interrupt(void);
bool audio_dma_interrupt_unanswered(void);
// Runs the ARAM DMA the registers at 0xCC005020-0xCC00502B describe.
void accelerator_dma(void);
void dspi_start(void);

// ---- dvdi.cpp: the disc interface (GameCube) ----

// The drive's error codes, as the request-error command answers them.
enum dvdi_error : uint32_t {
    DVDI_ERROR_NO_DISC = 0x023A00,
    DVDI_ERROR_UNSUPPORTED = 0x052000,
    DVDI_ERROR_NO_STREAMING = 0x052001,
    DVDI_ERROR_BAD_READ = 0x052100,    // outside the disc, or into a bad address
    DVDI_ERROR_BAD_STREAM = 0x052401,
};

// Puts the registers on the bus with the drive's state (hardware start, GameCube mode only).
void dvdi_start(void);
// The bus's read and write of 0xCC006000-0xCC006027; false for other addresses and on a Wii.
[[nodiscard]] bool dvdi_read(uint32_t address, int size, uint32_t *value);
[[nodiscard]] bool dvdi_write(uint32_t address, uint32_t value, int size);
uint32_t dvdi_debug_error(void);

// ---- si.cpp: the serial interface (GameCube controller ports) ----

// Player 1 as the controller in port 1 sees it.
struct si_pad {
    uint32_t buttons;        // the input model's button bits
    float lx, ly, rx, ry;    // main stick and C stick, -1 to 1
};

// Where the serial interface reads player 1 from; the input model plugs in here.
struct si_input {
    void (*snapshot)(si_pad *out);
    void (*set_rumble)(bool on);
};

// Puts the registers on the bus, mode 3, nothing polled yet (hardware start, both consoles: a Wii's
// ports answer "no response").
void si_start(void);
// The bus's read and write of 0xCC006400-0xCC00643F; false for other addresses.
[[nodiscard]] bool si_read(uint32_t address, int size, uint32_t *value);
[[nodiscard]] bool si_write(uint32_t address, uint32_t value, int size);
// A fresh controller report into channel 0, as the console's automatic polling does (once a field).
void si_poll(void);
// The controller report (high and low word) from player 1, packed by the current analog mode.
void controller_answer(uint32_t *high, uint32_t *low);
// A stick position (-1 to 1) as the controller's byte (1 to 255, 128 centred).
uint8_t si_stick_byte(float x);
void si_use_input(const si_input *input); // null: nothing held, no rumble

// ---- exi.cpp: the external interface's three channels ----

#define EXI_CHANNELS 3
#define EXI_SELECT_DEVICE0 0x80u  // status chip-select bits
#define EXI_SELECT_DEVICE1 0x100u

// Loads or creates the memory card in slot A, prepares the clock chip and puts the registers on the
// bus (hardware start, GameCube mode only).
void exi_start(void);
// The bus's read and write of 0xCC006800-0xCC00683B; false for other addresses.
[[nodiscard]] bool exi_read(uint32_t address, int size, uint32_t *value);
[[nodiscard]] bool exi_write(uint32_t address, uint32_t value, int size);
// Works out the external interface's line (cause bit 4) again.
void exi_update_interrupt(void);
// One byte exchanged with the selected device of a channel: the byte the device answers.
uint8_t exi_transfer_byte(int channel, uint8_t out);
// Saves what the card has not yet saved and forgets every channel and device (tests, the end).
void exi_shutdown(void);

// ---- exi_card.cpp: the memory card in slot A (channel 0, device 0) ----

#define EXI_CARD_SECTOR_BYTES 0x2000u
#define EXI_CARD_PAGE_BYTES 512u
#define EXI_CARD_SMALLEST 0x80000u    // 512 KiB
#define EXI_CARD_LARGEST 0x1000000u   // 16 MiB
#define EXI_CARD_BLANK_BYTES 0x200000u // a new card: 2 MiB

// How card bytes reach the card's file; a test installs a failing one to prove nothing is lost.
struct exi_card_store {
    // open(2): the card file's descriptor, or -1 with errno set.
    int (*open_file)(const char *path, int flags, int mode);
    // Writes all `bytes` at `offset` of the open file; false (errno set) otherwise.
    bool (*write_at)(int fd, const uint8_t *data, size_t bytes, uint64_t offset);
};

// Loads the image named by SKERRY_MEMORY_CARD_A (default "memory-card-a.raw"), or makes a blank
// card where no file exists; the slot stays empty for a file that isn't a card image.
void exi_card_load(void);
bool exi_card_present(void);
// The card's bytes (null without a card) and its size.
const uint8_t *exi_card_image(uint32_t *size);
// Chip select of device 0: a new command begins / the command finishes (erase, program, save).
void exi_card_select(void);
void exi_card_deselect(void);
uint8_t exi_card_byte(uint8_t out);
// A DMA between guest memory and the card at the card's address; false (nothing moved) when either
// range is not wholly inside guest RAM or the card. A write is saved with its command.
[[nodiscard]] bool exi_card_dma(uint32_t guest_address, uint32_t length, bool to_card);
// True when the card has an interrupt enabled and a finished command to tell of.
bool exi_card_wants_interrupt(void);
// Writes every changed range not yet on disk; false while the file can't take it (kept to retry).
bool exi_card_save(void);
void exi_card_use_store(const exi_card_store *store); // null: the host's file writes
void exi_card_unload(void);
uint8_t exi_card_debug_status(void);

// ---- exi_clock.cpp: the boot ROM and clock chip (channel 0, device 1) ----

#define EXI_CLOCK_SRAM_BYTES 64u

// Zeroes the clock and settings memory and sets its start values, unless already done.
void exi_clock_init(void);
// Forgets the clock and settings (the next init starts them afresh).
void exi_clock_shutdown(void);
// The flash ID of the card in slot A, so the card counts as formatted by this console.
void exi_clock_set_flash_id(const uint8_t *image);
// Chip select of device 1: a new command begins.
void exi_clock_select(void);
uint8_t exi_clock_byte(uint8_t out);
// The SRAM as it stands (for tests and reports).
const uint8_t *exi_clock_sram(void);

// The boot ROM's fonts, Yay0-compressed in the console's font format (made at build time by
// skerry-fontgen from DejaVu Sans and IPA Gothic; src/CMakeLists.txt links them in).
extern "C" {
extern const uint8_t data_font_western[];
extern const uint32_t data_font_western_bytes;
extern const uint8_t data_font_japanese[];
extern const uint32_t data_font_japanese_bytes;
}
#define EXI_CLOCK_JAPANESE_FONT_ROM_AT 0x1AFF00u
#define EXI_CLOCK_WESTERN_FONT_ROM_AT 0x1FCF00u

// ---- locked_cache.cpp: the locked cache's DMA ----

extern "C" {
// Called when the guest writes DMA lower (SPR 923): runs the transfer when the trigger bit is set.
void locked_cache_transfer(void);
}

// ---- vi.cpp: video interface timing ----

void vi_init(void);
void vi_shutdown(void);
// Puts the beam-position registers on the bus (hardware start).
void vi_start(void);
// From every interrupt poll: counts the half-lines begun since the last update, begins fields and
// raises the display interrupts whose positions the beam passed.
void vi_update(uint64_t now);
// The tick of the next video event (field start, odd-field end or enabled display interrupt); `now`
// itself before counting has started.
uint64_t vi_next_due(uint64_t now);
// The game wrote a timing register: the timing is worked out again at the next use.
void vi_timing_changed(void);
// The beam position at tick `now`: vertical (line, from 1) and horizontal (sample, from 1).
void vi_beam_at(uint64_t now, uint32_t *vertical, uint32_t *horizontal);
// The beam-position registers (0xCC00202C vertical, 0xCC00202E horizontal) at tick `now`; false
// for other addresses.
[[nodiscard]] bool vi_read_at(uint32_t address, uint64_t now, uint32_t *out);
// The same, now.
[[nodiscard]] bool vi_read(uint32_t address, uint32_t *out);
// Fields begun since start.
uint64_t vi_debug_fields(void);

extern "C" {
void ensure_timing(void);
double vi_field_rate(void);
int vi_is_pal(void);
int vi_is_progressive(void);
}
