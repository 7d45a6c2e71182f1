#pragma once
// The acquisition stack in tests, brought up as start-up brings it up once the
// channels are added, and one acquisition cycle's take-in.
#include <gtest/gtest.h>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"

namespace testing_support {

// Configures the added channels (the table they print goes to a captured
// standard output and is dropped), sizes the board's buffers, prepares the
// buffer manager and starts the board and the data clock.
inline void start_acquisition_stack() {
    testing::internal::CaptureStdout();
    dt_configure_channels();
    testing::internal::GetCapturedStdout();
    dt_size_buffers();
    dm_initialize();
    dt_start_acquisition();
    dm_set_start_time();
}

// Waits for the board's next buffer and takes it in.
inline void take_next_buffer() {
    while (dt_buffer_ready() == 0) {
    }
    dm_get_new_buffer();
}

}  // namespace testing_support
