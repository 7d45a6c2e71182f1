#pragma once
// The virtual DT28xx board behind the driver entry points of atlab.h: the
// board facts of the configured model, the channel-gain list, the 4 MHz clock
// divider, a Buffer Transfer List of extended-memory buffers filled from a
// signal source as the sample clock advances, and a channel multiplexer on the
// digital port. Nothing runs in the background: every entry point first works
// out what the board has done since the last call. The samples and board
// facts come through platform/atlab/hardware.h (virtual hardware, or a Comedi
// board with board.kind = comedi).
//
// Models (platform settings board.model; all bipolar with offset binary or
// two's complement coding as listed, unless the range and coding jumpers,
// board.range and board.coding, say otherwise):
//
// | model         | bit  | inputs | bits | coding     | transfer   | max. aggregate | gains          |
// |---------------|------|--------|------|------------|------------|----------------|----------------|
// | DT2828        | 1    | 4 SE   | 12   | offset bin | single DMA | 100 kHz        | 1              |
// | DT2827        | 2    | 4 DI   | 16   | offset bin | single DMA | 100 kHz        | 1              |
// | DT2821-F-8DI  | 4    | 8 DI   | 12   | offset bin | dual DMA   | 150 kHz        | 1 2 4 8        |
// | DT2821-F-16SE | 8    | 16 SE  | 12   | offset bin | dual DMA   | 150 kHz        | 1 2 4 8        |
// | DT2821        | 16   | 16 SE  | 12   | offset bin | single DMA | 50 kHz         | 1 2 4 8        |
// | DT2821_G_DI   | 32   | 8 DI   | 12   | offset bin | dual DMA   | 250 kHz        | 1 2 4 8        |
// | DT2821_G_SE   | 64   | 16 SE  | 12   | offset bin | dual DMA   | 250 kHz        | 1 2 4 8        |
// | DT2823        | 128  | 4 DI   | 16   | two's cmpl | single DMA | 100 kHz        | 1              |
// | DT2825        | 256  | 16 SE  | 12   | offset bin | single DMA | 45 kHz         | 1 10 100 500   |
// | DT2824_PGH    | 512  | 16 SE  | 12   | offset bin | single DMA | 50 kHz         | 1 2 4 8        |
// | DT2824_PGL    | 1024 | 16 SE  | 12   | offset bin | single DMA | 50 kHz         | 1 10 100 500   |
// | DT2829        | 2048 | 8 DI   | 16   | two's cmpl | single DMA | 100 kHz        | 1 2 4 8        |
//
// Board-info block (ALGC, 32 bytes, 16-bit little-endian words): 0 base
// address, 2 model bit, 4 flags (bits 0-1 transfer mode 0 programmed I/O,
// 1 single-channel DMA, 2 dual-channel DMA; bit 2 differential inputs; bit 3
// unipolar; bits 4-5 coding 0 offset binary, 1 straight binary, 2 two's
// complement; bit 6 sign extended, set for 12-bit two's complement codes),
// 6 resolution in bits, 8 A/D input count, 10 D/A channel count (2); the rest 0.
//
// Clock: ALSC takes a divider of the 4 MHz clock; the board's pacer is a
// 16-bit counter behind a prescaler of 1, 10, 100 or 1000, so a divider above
// 65535 is rounded down to a multiple of its prescaler (ALRC reads back what was
// set). A divider whose aggregate rate exceeds the model's maximum gives
// al_clock_too_fast; one above 65,535,000 gives al_clock_too_slow. With an
// external clock (ALSETA mode 1) the virtual board paces itself with the
// divider all the same; an external trigger (mode + 2) arrives at ALCAD.
//
// Multiplexer (board.multiplexer: 0, 1, 8 or none) on the digital port at
// base + 10, direction register at base + 6 (bit 0 low byte driven, bit 1 high
// byte driven; bytes not driven read 0xFF unless the multiplexer drives them).
// A strobe is a write with bit 6 set and bit 7 clear followed by the same value
// with bit 7 set; the command is the low six bits, its data the high byte:
// 0x22 identify (the multiplexer then drives its type onto the high byte;
// without one the byte reads 255), 0x01, 0x21, 0x20 in this order latch the
// bank bits (types 0 and 8). 0x00A0 followed by 0x00E0 resets the bank
// sequencer (the latched bits stay). A type-1 multiplexer takes its bank bits
// from the low byte, when it is below 0x20, whenever 1 is written to the
// direction register. The scan then covers list length x banks channels:
// banks = bank bits for type 1 (at least 1), bank bits + 1 for the others,
// at most 8 (types 0 and 1) or 16 (type 8).
//
// Pacing (board.pacing): realtime, the sample clock follows the board clock;
// a speed factor, board seconds run that many times faster; fast, whenever the
// program looks for a completed buffer (ALTB, or ALRELB with none waiting) the
// next one completes. When the calendar clock is the data clock, it is set to
// the source's start time at ALINIT and ALCAD and follows the end of the last
// completed buffer from then on.
//
// Buffers: ALDB and ALAXMB number their buffers from one series. ALLB puts an
// extended buffer on the list; the front of the list fills, and when full
// waits as completed until ALRELB hands it to the program, which gives it back
// with ALRETB. ALTB's first word receives the number of completed buffers
// waiting, its second 0 when ALRELB has something to say (a buffer, or a
// fault). Samples that find no buffer on the list are an overrun: ALRELB
// answers al_overflow from then on. ALRELB with nothing completed waits for the
// front buffer, but answers al_input_timeout at once when nothing converts,
// when the list is empty, or when told not to wait (its first word 0).
//
// Faults (platform settings group faults): driver_missing fails ALINIT,
// board_missing ALSB, board_info_failure ALGC (the block stays untouched);
// overflow_after and timeout_after N: from the (N + 1)th buffer on, ALRELB
// answers al_overflow or al_input_timeout; bank_switch_every K: every Kth
// buffer comes with al_bank_switch, multiplexer or not; board.extended_buffers:
// how often ALAXMB succeeds. A source that cannot be made (bad scenario, a
// replay's missing file, say) fails ALINIT, and one that cannot follow the
// channel set-up (a replay at another rate) ALCAD; ALMSG then tells why.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/atlab/board_models.h"
#include "platform/atlab/source.h"

namespace platform {

// The board's own statuses, beside those of atlab.h.
constexpr int16_t al_not_open = -1;            // ALINIT not called, or no board selected
constexpr int16_t al_driver_missing = -2;      // ALINIT: no driver loaded
constexpr int16_t al_no_such_board = -3;       // ALSB: no board of that number installed
constexpr int16_t al_board_info_failure = -4;  // ALGC: board facts could not be read
constexpr int16_t al_invalid_argument = -5;
constexpr int16_t al_invalid_buffer = -6;      // unknown buffer number, or one not in that state
constexpr int16_t al_no_extended_memory = -7;  // ALAXMB: extended memory used up
constexpr int16_t al_no_channel_list = -8;     // ALCAD before a valid ALSETA
constexpr int16_t al_already_running = -9;     // ALCAD while converting
constexpr int16_t al_clock_too_slow = -25;     // ALSC: divider beyond the pacer's range
constexpr int16_t al_overflow = 11;            // ALRELB: the conversion overran the list

constexpr double board_clock_hz = 4000000.0;
constexpr int32_t board_power_on_divider = 40000;  // 100 Hz aggregate until ALSC
constexpr int32_t board_max_buffer_samples = 32768;  // 64 KB of DMA



// True once the program has taken a buffer that reaches the end of the
// source's data; the keyboard layer turns it into CTRL Q.
bool board_source_ended();

// Seconds of data in the buffers completed since conversion started: the
// board's sample clock, on which the key script is timed.
double board_data_seconds();

// The source's report lines gathered since the last call (empty if none).
std::string board_take_report();

// Test-facing interface.

// Back to power-on: driver closed, no buffers, multiplexer reset with no bits
// latched, no port writes recorded, the real board clock, no source.
void board_reset();

// The board uses this source from the next ALINIT (or ALCAD) on, instead of
// the one the platform settings choose.
void board_use_source(std::unique_ptr<signal_source> source);

// The board clock in seconds, and how the board waits for it (ALRELB with no
// buffer complete; without `wait_until` such a wait times out). A null `now`
// restores the real monotonic clock.
void set_board_clock(std::function<double()> now, std::function<void(double until)> wait_until);
// A clock that stands still until advanced by hand; a wait of the board moves
// it on to the moment waited for.
void use_test_board_clock(double start);
void advance_test_board_clock(double seconds);
double test_board_clock();

struct port_write {
    uint16_t port;
    uint16_t value;
    bool operator==(const port_write&) const = default;
};
const std::vector<port_write>& board_port_writes();
void board_clear_port_writes();

struct multiplexer_state {
    int type;              // 0, 1, 8, or 255 for none
    uint16_t bank_bits;    // last latched
    int latches;           // completed latch sequences (type 1: bit writes taken)
    int resets;            // bank sequencer resets
    bool identifying;      // the last command was identify
    uint16_t direction;    // the direction register
};
multiplexer_state board_multiplexer();

// Channels in one scan, settled at ALCAD (0 when not converting).
uint16_t board_scan_channels();
// The value ALST was given (the virtual board never waits for longer than the
// time to the next buffer).
int16_t board_timeout_setting();

}  // namespace platform
