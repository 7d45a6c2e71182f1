#pragma once
// Instrument responses from FDSN StationXML (schema 1.x), read with libxml2:
// of each Network / Station / Channel, its Response's InstrumentSensitivity
// (Value, Frequency, InputUnits) and the poles and zeros of its first
// PolesZeros stage (a Laplace transform in rad/s or Hz), which give the shape
// of the response about the sensitivity. Other stages count only through the
// sensitivity. Channels without a sensitivity are left out.
#include <complex>
#include <string>
#include <vector>

namespace qkexport {

struct channel_response {
    std::string network;
    std::string station;
    std::string location;
    std::string channel;
    double sensitivity = 0.0;  // counts per input unit at sensitivity_frequency
    double sensitivity_frequency = 1.0;  // Hz
    int input_derivative = 1;  // input units: 0 displacement (M), 1 velocity (M/S), 2 acceleration (M/S**2)
    bool has_poles_zeros = false;
    bool hertz = false;  // poles and zeros in Hz, else rad/s
    std::vector<std::complex<double>> zeros;
    std::vector<std::complex<double>> poles;

    // Counts per m/s of ground velocity at a frequency.
    std::complex<double> velocity_response(double frequency) const;
};

// Throws export_error "StationXML FILE: what is wrong" when the file cannot be
// read, is no XML, or holds a number or unit it cannot use.
std::vector<channel_response> read_stationxml(const std::string& path);

}  // namespace qkexport
