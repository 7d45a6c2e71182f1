#pragma once
// The daily log YYMMDD.LOG: every text is appended behind a time-stamp line,
// and the file is opened and closed for each one, so it is complete on disk
// at every moment.
//
// During start-up a log that cannot be written ends the run. Once the run has
// started it never does: the texts are kept in memory, with their time-stamp
// lines, until the log can be written again (see l_run_started).
#include <cstdio>

void l_clear_log_path();
void l_check_log_path();
// Forms the current log file name into out (at least 64 bytes).
void l_log_file_name(char* out);
// The stream takes the caller's text; closing it appends the text, whole, to
// the log of the day it was opened on.
FILE* l_open_log();
void l_log_message(const char* text);
// Shows a text on the screen and appends it to the log.
void l_warn(const char* text);
// Start-up is over: from now on a text the log cannot take is kept in memory
// and written out, in order, when the log can be written again.
void l_run_started();
