#pragma once
// The daily log YYMMDD.LOG: every text is appended behind a time-stamp line,
// and the file is opened and closed for each one, so it is complete on disk
// at every moment.
#include <cstdio>

void l_clear_log_path();
void l_check_log_path();
// Forms the current log file name into out (at least 64 bytes).
void l_log_file_name(char* out);
FILE* l_open_log();
void l_log_message(const char* text);
