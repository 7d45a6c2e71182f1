/*
 * Moves digitized samples from the driver's extended-memory buffers into a fixed queue of
 * conventional blocks that are refilled for every aggregate buffer. Set-up builds the blocks and
 * lists the driver buffers, then acquisition starts. After that the caller polls dt_buffer_ready,
 * calls dt_take_buffer to fill the blocks, and draws them with dt_next_block until it returns
 * null. The block queue and its cursor are shared by these steps, so a block's samples last only
 * until the next dt_take_buffer.
 */
#include "acquisition/buffers.h"

#include <cstdio>
#include <cstring>

#include "acquisition/board.h"
#include "display/status.h"
#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/stations.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/atlab/atlab.h"
#include "platform/dos/heap.h"
#include "session/session.h"

namespace {

// Memory takes an aggregate buffer in pieces of at most this many samples.
constexpr uint32_t block_limit = 16384;

q_queue blocks;
// Next block to hand out; null before the first take and once the queue is used up.
q_node* cursor;

// A second set-up (tests) gives the blocks of the first back.
void release_blocks() {
    void* value = nullptr;
    while (q_take_first(&blocks, &value)) {
        auto* block = static_cast<data_buffer*>(value);
        heap_free(block->data);
        heap_free(block);
    }
    cursor = nullptr;
}

}  // namespace

// With an aggregate of 65536 samples, 8 channels and 100 samples per second per channel, this
// makes four blocks of 16384 samples, each with 2048 per channel and lasting 20.48 seconds.
void dt_initialize_buffer() {
    uint32_t aggregate = dt_aggregate_size();
    uint16_t channels = dt_channel_count();
    auto n = static_cast<uint16_t>(aggregate < block_limit ? aggregate : block_limit);
    uint16_t per_channel = n / channels;
    double duration = static_cast<double>(per_channel) / dt_channel_rate();

    // Must precede q_init, which would otherwise drop the links to the old blocks before they are
    // freed.
    release_blocks();
    q_init(&blocks);
    for (uint32_t offset = 0; offset < aggregate; offset += block_limit) {
        auto* block = static_cast<data_buffer*>(heap_alloc(sizeof(data_buffer)));
        if (block == nullptr) e_error(115);
        block->data = static_cast<int16_t*>(heap_alloc(n * sizeof(int16_t)));
        if (block->data == nullptr) e_error(115);
        ALDB(&block->board_buffer, block->data, n);

        block->resolution = dt_resolution();
        block->sample_count = n;
        block->duration = duration;
        fill_record_tag(mux_data_rec_id, &block->tag);
        fill_record_defaults(mux_data_rec_id, &block->header);
        // Length in bytes, two per sample: a full block gives 32768, one more than an int16_t
        // holds.
        block->tag.data_length = static_cast<int32_t>(n) * 2;
        u_copy_field(block->header.network, st_network_code(), 4);
        block->header.channel_count = static_cast<int16_t>(channels);
        block->header.rate = static_cast<float>(dt_channel_rate());
        block->header.sample_type = 's';
        block->header.zero_offset = dt_zero_offset();
        block->header.samples_per_channel = per_channel;
        q_save_link(&blocks, block);
    }
}

void dt_allocate_external_buffers() {
    digitizer_rec& record = dt_descriptor_record()->record;
    record.extended_buffers = 0;
    int16_t number = 0;
    // Running out of extended memory only ends the list; it is not an error.
    while (ALAXMB(&number, static_cast<int32_t>(dt_aggregate_size())) == 0) {
        ALLB(number);
        ++record.extended_buffers;
    }
}

void dt_start_acquisition() {
    if (dt_multiplexer_present() && dt_multiplexer_type() != 1) dt_mux_reset();
    ALCAD();
    dt_report_driver_messages();
}

// Polls without waiting; an idle driver is an error here, because no buffer would ever complete.
int16_t dt_buffer_ready() {
    int16_t status = 0;
    int16_t pending = 1;
    if (ALTB(&status, &pending) == al_no_io_in_progress) e_error(111);
    return pending == 0 ? 1 : 0;
}

void dt_take_buffer() {
    int16_t wait = 1;
    int16_t completed = 0;
    int16_t result = ALRELB(&wait, &completed);
    if (result != 0 && result != al_bank_switch) {
        if (result == al_input_timeout) e_error(117);
        e_error(116);
    }
    // A bank switch is logged and counted but not fatal: the completed buffer is still copied
    // below.
    if (result == al_bank_switch && dt_multiplexer_present() && dt_multiplexer_type() != 1) {
        const char* text = "WARNING: Bank switch occured on multiplexer\n";
        l_log_message(text);
        if (verbose) std::fputs(text, stdout);
        dt_count_bank_switch();
        s_count_bank_switch();
    }

    // Offset counts samples, not bytes, so successive blocks receive consecutive stretches of the
    // completed buffer.
    int32_t offset = 0;
    for (q_node* node = blocks.first; node != nullptr; node = node->next) {
        auto* block = static_cast<data_buffer*>(node->value);
        ALCB(completed, block->board_buffer, offset, block->sample_count);
        offset += block->sample_count;
    }
    // Returned only after the last copy, since the driver may refill the buffer from then on.
    ALRETB(completed);
    // Rewinds even if the previous round was not drawn to its end; those blocks have just been
    // overwritten.
    cursor = blocks.first;
    dt_report_driver_messages();
}

// What the driver has to report goes to the log, and to the screen as well,
// but for a replay's scale factors, which are diagnostics shown only with /D.
void dt_report_driver_messages() {
    char message[256];
    while (ALMSG(message, sizeof message) > 0) {
        if (verbose || std::strncmp(message, "Replay scale ", 13) != 0) std::fputs(message, stdout);
        l_log_message(message);
    }
}

data_buffer* dt_next_block() {
    if (cursor == nullptr) return nullptr;
    auto* block = static_cast<data_buffer*>(cursor->value);
    cursor = cursor->next;
    return block;
}

int16_t dt_external_buffer_count() { return dt_descriptor_record()->record.extended_buffers; }

void dt_stop_acquisition() {
    ALSTOP();
    ALRSET();
    ALTERM();
}
