// quakrec-export: miniSEED, QuakeML and PNG plots of QUAKREC's files.
#include <iostream>

#include "export_command.h"

int main(int argc, char** argv) { return qkexport::run_export(argc, argv, std::cout, std::cerr); }
