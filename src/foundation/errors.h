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
// As e_error, with a message of the caller's in place of the table's: for the
// failures that stop with a code whose text names another one of them.
[[noreturn]] void e_error_message(int16_t code, const char* message);
void e_dump_heap(FILE* file, int which_heap);
[[noreturn]] void e_exit();
