#pragma once
// The A/D board driver's entry points, as the program calls them. Every entry
// returns a 16-bit status, 0 for success. Behind them sits the virtual DT28xx
// board of this folder (or a real board's backend), configured by the
// platform settings.
#include <cstdint>

// Statuses the program relies on.
constexpr int16_t al_no_io_in_progress = -68;
constexpr int16_t al_bank_switch = -72;
constexpr int16_t al_input_timeout = 6;
constexpr int16_t al_clock_too_fast = -24;

int16_t ALSECW(int16_t verbose);
int16_t ALINIT();
int16_t ALSB(int16_t board);
int16_t ALGC(void* board_info);  // fills the 32-byte board-info block
int16_t ALRSET();
int16_t ALSETA(int16_t mode, int16_t list_length, const uint16_t* channels, const uint16_t* gains);
int16_t ALSC(int32_t divider);
int16_t ALRC(int32_t* divider);
int16_t ALST(int16_t timeout);
int16_t ALDB(int16_t* buffer_number, int16_t* buffer, uint16_t samples);
int16_t ALAXMB(int16_t* buffer_number, int32_t samples);
int16_t ALLB(int16_t buffer_number);
int16_t ALCAD();
int16_t ALTB(int16_t* status, int16_t* pending);
int16_t ALRELB(int16_t* wait, int16_t* buffer_number);
int16_t ALCB(int16_t source, int16_t destination, int32_t offset, uint16_t samples);
int16_t ALRETB(int16_t buffer_number);
int16_t ALSTOP();
int16_t ALTERM();

// The driver's message queue: copies the next line the board or its signal
// source wants reported (a gap in a replayed recording, for example) into text,
// terminated, and returns its length; 0 when there is none. Warnings begin with
// "WARNING: "; other lines (a replay's scale factors) are diagnostics.
int16_t ALMSG(char* text, int16_t size);

// The board's 16-bit digital port and its direction register (base + 10 and
// base + 6), through which the program talks to the channel multiplexer.
void al_port_write(uint16_t port, uint16_t value);
uint16_t al_port_read(uint16_t port);
