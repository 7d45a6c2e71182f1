#pragma once
// Every fatal condition of the program is one call of e_error with a code of
// the error table; it shows and logs the message, dumps the heaps after an
// allocation failure, shuts the board and the store down and ends the run.
#include <cstdint>
#include <cstdio>

struct error_entry {
    int16_t code;  // 0 marks the last entry
    const char* message;
    int16_t dump_heaps;
    int16_t to_log;
};

extern const error_entry error_table[];

[[noreturn]] void e_error(int16_t code);
void e_dump_heap(FILE* file, int which_heap);
[[noreturn]] void e_exit();
