// quakrec-locate: the refined origin of an event file.
#include <iostream>

#include "locate_command.h"

int main(int argc, char** argv) { return qkexport::run_locate(argc, argv, std::cout, std::cerr); }
