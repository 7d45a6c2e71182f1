#pragma once
// A real acquisition board through Comedi, under the board's driver entry
// points (platform settings board.kind = comedi, group comedi). Built when
// pkg-config finds comedilib (QUAKREC_WITH_COMEDI); without it the board's
// driver does not load and says why.
//
// Settings (group comedi): device (default /dev/comedi0); subdevice (default
// -1: the first analog input); range (index into the subdevice's ranges,
// default 0); aref (ground, default, common or diff).
//
// Driver load (ALINIT): comedi_open of the device; failing, the driver is
// missing. Board selection (ALSB): the analog-input subdevice must exist and
// stream (commands), with the range and the reference asked for; then its
// facts become the board's:
// - resolution: the bits of its maxdata; up to 12 the board delivers 12-bit
//   codes, above that 16-bit codes (the samples shifted to fit);
// - range: a minimum at or above zero volts is unipolar with straight binary
//   codes, otherwise bipolar with offset binary codes (the codes of a Comedi
//   sample as they are);
// - model: a 12-bit board answers as a DT2821 (single-ended) or a
//   DT2821-F-8DI (differential), a 16-bit board as a DT2827, so that the
//   program's gain and resolution tables fit; inputs: the subdevice's channels;
// - the fastest aggregate rate: that of a timed one-channel command.
// Gains: gain g takes the range whose span is the configured range's divided
// by g (within 1 %); without such a range the channel is converted in the
// configured range, which is reported.
//
// Conversion (ALCAD): one timed command of the channel-gain list with
// stop_src TRIG_COUNT and a large fixed count; the scan period is the one
// comedi_command_test settles for the requested rate, and the board's clock
// read-back (ALRC) follows it. When a command has run its count, the next one
// starts at once and the gap between the two is reported:
//   "WARNING: A/D conversion renewed after %u scans at %.3f s of data; the scans of the restart are missing.\n"
// A Comedi buffer overflow (EPIPE) is the board's overrun (the program's
// buffer overflow); a wait for samples longer than the buffer needs plus the
// ALST time is the board's input time-out. No multiplexer answers on the
// board's digital port.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/atlab/hardware.h"

namespace platform {

// What Comedi tells of an analog-input subdevice, in its own terms.
struct comedi_subdevice_facts {
    unsigned channels = 0;
    uint32_t maxdata = 0;
    double range_min = 0.0;  // of the configured range, in its unit
    double range_max = 0.0;
    bool differential = false;  // aref = diff
    double fastest_aggregate_hz = 0.0;
};

struct comedi_range_limits {
    double min;
    double max;
};

// Bits of the codes up to maxdata (a 12-bit converter's 4095 gives 12).
int comedi_bits(uint32_t maxdata);

// The board facts a subdevice answers with.
hardware_facts facts_from_comedi(const comedi_subdevice_facts& comedi);

// A Comedi sample of `bits` bits as the board's code of `resolution` bits.
int16_t code_from_comedi(uint32_t sample, int bits, int resolution);

// The range that gives gain `gain` relative to range `base`: the same
// polarity and 1 / gain of its span; -1 when there is none.
int comedi_range_for_gain(const std::vector<comedi_range_limits>& ranges, int base, uint16_t gain);

// The Comedi board of the platform settings; where comedilib is not built in,
// a board whose driver never loads.
std::unique_ptr<acquisition_hardware> make_comedi_hardware();

}  // namespace platform
