#pragma once
// The location listing: the newest location as one fixed-column line under a
// column header, for the log and the screen.
#include <cstdio>

void l_print_location(FILE* stream);
