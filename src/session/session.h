#pragma once
// Program entry, start-up order, the acquisition cycle, the operator keys and
// the orderly end of a run.
#include <cstdint>
#include <cstdio>

constexpr const char* version_tag = "QUAKREC201";
constexpr double version_number = 2.01;
constexpr const char* revision_date = "04/07/91";
constexpr const char* default_control_file = "QUAKREC.INP";

struct cycle_statistics_t {
    double minimum;
    double maximum;
    double average;
};

extern char control_file_name[50];
extern int16_t verbose;
extern int16_t quit_requested;
extern int16_t view_mode;
extern cycle_statistics_t cycle_statistics;

[[noreturn]] void quakrec_main(int argc, char** argv);
void get_control_file_name(char* name, int argc, char** argv);
void initialize_modules();
void open_session(const char* file_name);
void check_output_paths();
void start_modules();
void print_parameter_table();
void log_trigger_report();
[[noreturn]] void end_session();
void acquisition_cycle();
// One turn of the operator key loop: read a key, act on it, run a cycle.
void key_loop_turn();
