#pragma once
// The keyword dispatcher: reads the whole control file statement by statement
// and hands every value to the setter of the module that owns it.
#include <cstdio>

void read_parameters(FILE* stream);
void read_channel_statement();
void read_band_limits();
