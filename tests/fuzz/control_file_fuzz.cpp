// The control file: read through the keyword dispatcher after the module
// initialisers, as a session starts, then taken as far as the start-up steps
// that judge its values (output paths, station geometry, channels and clock,
// buffer sizes, the memory store, the parameter table), and ended as a session
// ends. Every fault of the file is a warning or one of the errors the start-up
// gives for a bad control file.
#include <cstdio>

#include "acquisition/board.h"
#include "acquisition/buffer_manager.h"
#include "acquisition/buffers.h"
#include "config/keywords.h"
#include "foundation/stations.h"
#include "fuzz_support.h"
#include "session/session.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    fuzz::write_station_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::write_file("QUAKREC.INP", data, size);
    FILE* input = std::fopen(path.c_str(), "r");
    fuzz::require(input != nullptr, "cannot open the control file");
    fuzz::program_input(
        [&] {
            std::rewind(input);
            dt_reset_command_line();
            initialize_modules();
            read_parameters(input);
            check_output_paths();
            st_prepare_geometry();
            dt_configure_channels();
            dt_size_buffers();
            dm_initialize();
            print_parameter_table();
            dt_stop_acquisition();
            dm_release_all();
        },
        {103, 104, 105, 106, 107, 108, 110, 114, 119, 120, 124, 125, 137, 138, 145}, "control file");
    std::fclose(input);
    fuzz::clear_scratch();
    return 0;
}
