#pragma once
// What the board's driver needs from the hardware under it. The board itself
// (virtual_board.cpp) keeps the Buffer Transfer List, the multiplexer port and
// the statuses; the hardware gives (a) the board facts and (b) a stream of
// samples in scan order on its own clock. Two implementations: the virtual
// hardware (the model table and a signal source on a simulated clock) and a
// Comedi board (comedi_hardware.h), chosen by the platform setting board.kind.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/atlab/source.h"

namespace platform {

struct hardware_facts {
    uint16_t model_bit = 0;      // the DT28xx model the board answers as
    uint16_t inputs = 0;         // analog inputs
    bool differential = false;
    int resolution = 12;         // bits of the codes delivered: 12 or 16
    int coding = 0;              // 0 offset binary, 1 straight binary, 2 two's complement
    bool unipolar = false;
    int transfer = 1;            // 0 programmed I/O, 1 single-channel DMA, 2 dual-channel DMA
    double max_aggregate_hz = 0.0;
    uint16_t gains[4] = {1, 0, 0, 0};  // gains the channel-gain list may hold; 0 = unused slot

    code_format format() const;
};

// The 32-byte board-info block ALGC answers for these facts (layout in
// virtual_board.h).
void fill_board_info(const hardware_facts& facts, uint16_t base_address, void* block);

// The scan the program set up: its channel-gain list (empty before ALSETA),
// how many samples one scan holds (the list times the banks of a multiplexer
// in front of it) and the aggregate rate asked for.
struct scan_setup {
    const uint16_t* channels = nullptr;
    const uint16_t* gains = nullptr;
    uint16_t list_length = 0;
    uint16_t scan_channels = 1;
    double aggregate_hz = 0.0;
};

// Faults of the sample stream (negative results of available and read).
constexpr int64_t hardware_overrun = -1;  // samples were lost before they were read
constexpr int64_t hardware_fault = -2;    // the device failed otherwise

class acquisition_hardware {
public:
    virtual ~acquisition_hardware() = default;

    // Loads the driver and opens the device; false when there is none (what is
    // wrong has then been printed on standard error, as below).
    virtual bool open() = 0;
    // The board's facts; none when no usable board answers.
    virtual std::optional<hardware_facts> facts() = 0;
    // Time of the stream's sample 0, seconds since 1970 (before start: of the
    // sample that would come first now).
    virtual double start_time() const = 0;
    // The aggregate rate, samples per second, at which the hardware would
    // convert this scan when asked for scan.aggregate_hz; 0 when it cannot.
    virtual double set_rate(const scan_setup& scan) = 0;
    // Starts continuous conversion of the scan, from stream sample 0, at the
    // rate set_rate answers for it; false when it cannot.
    virtual bool start(const scan_setup& scan) = 0;
    // Samples ready to be read without waiting, or a fault.
    virtual int64_t available() = 0;
    // Reads the next samples of the stream into out, up to `samples`, waiting
    // up to `timeout` seconds for them when they are not there yet: how many
    // were read, or a fault.
    virtual int64_t read(uint32_t samples, int16_t* out, double timeout) = 0;
    // Conversion stops; start begins a new stream.
    virtual void stop() = 0;

    // True when samples exist only once asked for (the virtual board's fast
    // pacing): the board then completes a buffer whenever the program looks
    // for one, instead of following the stream.
    virtual bool on_demand() const { return false; }
    // True once the data end at or before stream sample `sample`; the samples
    // from there on read as zero volts.
    virtual bool ended(uint64_t) const { return false; }
    // Lines for the screen and the log, gathered since the last call.
    virtual std::string take_report() { return {}; }
};

// The hardware the platform settings choose (board.kind).
std::unique_ptr<acquisition_hardware> make_configured_hardware();

// For tests: the board's driver runs on this hardware from the next ALINIT on,
// instead of the one the settings choose.
void board_use_hardware(std::unique_ptr<acquisition_hardware> hardware);

}  // namespace platform
