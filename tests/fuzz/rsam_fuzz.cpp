// rsam.fft: the spectral monitor's start-up reads the rsam band and its two
// thresholds from it, derives the spectrum bins of every band and writes the
// hour's band files. Whatever the file says, the start-up warns and goes on.
#include "acquisition/board.h"
#include "fuzz_support.h"
#include "session/session.h"
#include "spectral/monitor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    fuzz::write_station_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::write_file("rsam.fft", data, size);
    fuzz::program_input(
        [] {
            initialize_modules();
            // What a control file for band recording sets: the spectral block
            // size, the rate, and bands from the bottom of the spectrum to past its top.
            dt_set_channel_blocksize(256);
            dt_set_rate(100.0);
            sp_set_band_recording(1);
            sp_add_band(0.5F, 2.0F);
            sp_add_band(2.0F, 8.0F);
            sp_add_band(20.0F, 80.0F);
            sp_start();
        },
        {}, "rsam.fft");
    fuzz::clear_scratch();
    return 0;
}
