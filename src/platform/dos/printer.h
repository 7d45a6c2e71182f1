#pragma once
// The printer on the first parallel port, as the BIOS and DOS serve it. The
// printer is a file named by the platform settings (printer.file); every byte
// sent to it is appended there as it is, so a report line that ends in a bare
// carriage return stays that way.
#include <cstdint>

// Status bytes of interrupt 17h.
constexpr uint8_t printer_ready = 0x90;       // not busy, selected
constexpr uint8_t printer_io_error = 0x08;    // its file cannot be opened for appending
constexpr uint8_t printer_out_of_paper = 0x30;  // busy, out of paper: no printer file set

// Interrupt 17h, function 2: the status of a printer (0 = the first port).
// Printer 0 reads printer_ready when its file can be opened for appending;
// any other printer has no file and reads printer_out_of_paper. Anything but
// printer_ready makes a caller skip its output.
uint8_t bios_printer_status(int printer);

// DOS function 05h: one character to the printer. A byte that cannot be
// written is lost.
void dos_printer_output(char c);
