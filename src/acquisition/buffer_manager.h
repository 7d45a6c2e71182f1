#pragma once
// The data-buffer manager: demultiplexed, time-stamped kept buffers for the
// pre-event window, their samples saved in the memory store. Readers see them
// only through the walkers; only the buffer last returned is in memory.
#include "acquisition/buffers.h"

constexpr int16_t buffer_stored = 1;
constexpr int16_t buffer_resident = 2;
constexpr int16_t buffer_new = 3;

void dm_set_defaults();
void dm_set_pre_event_time(double seconds);
double dm_pre_event_time();
void dm_initialize();
void dm_set_start_time();
void dm_get_new_buffer();
data_buffer* dm_first_buffer();
data_buffer* dm_first_new_buffer();
data_buffer* dm_next_buffer();
epoch_time dm_current_time();
double dm_elapsed_time();
void dm_release_all();
// Kept buffers in the queue (for tests and statistics).
int dm_buffer_count();
// Scan order to channel-major for power-of-two sample and channel counts: the
// copy the manager uses (the AVX-512 tiles where the processor has them, else
// the AVX2 tiles, else the SSE2 tiles) and the plain loop that every form must match.
void dm_demultiplex(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels);
void dm_demultiplex_tiles(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels);
void dm_demultiplex_tiles_avx2(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels);
void dm_demultiplex_tiles_avx512(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels);
void dm_demultiplex_reference(const int16_t* source, int16_t* destination, uint16_t samples, uint16_t channels);
