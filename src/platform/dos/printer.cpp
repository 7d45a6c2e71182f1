#include "platform/dos/printer.h"

#include <cstdio>

#include "platform/settings/settings.h"

// The file is opened for each status request and each byte, so that every byte
// is on disk once sent and nothing is held open between reports.

uint8_t bios_printer_status(int printer) {
    const std::string& file = platform::settings().printer.file;
    if (printer != 0 || file.empty()) return printer_out_of_paper;
    FILE* f = std::fopen(file.c_str(), "ab");
    if (f == nullptr) return printer_io_error;
    std::fclose(f);
    return printer_ready;
}

void dos_printer_output(char c) {
    const std::string& file = platform::settings().printer.file;
    if (file.empty()) return;
    FILE* f = std::fopen(file.c_str(), "ab");
    if (f == nullptr) return;
    std::fputc(static_cast<unsigned char>(c), f);
    std::fclose(f);
}
