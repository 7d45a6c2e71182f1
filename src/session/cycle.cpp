#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "foundation/time_utils.h"
#include "platform/hercules/presenter.h"
#include "session/session.h"

void acquisition_cycle() {
    platform::screen_frame_done();
    if (dt_buffer_ready() == 0) return;
    u_stamp_start(0);
    dm_get_new_buffer();
    if (quit_requested) end_session();
    u_stamp_stop(0);
    double t = u_stamp_elapsed(0);
    if (t < cycle_statistics.minimum) cycle_statistics.minimum = t;
    if (t > cycle_statistics.maximum) cycle_statistics.maximum = t;
}
