/*
 * Turns a station record and a sampling rate into the codes of a stream: band_code() picks the
 * channel's first letter, upper_field() reads the record's fixed-width text, and text() joins the
 * four codes with dots.
 */
#include "outputs/streams.h"

#include <cctype>
#include <cstring>

namespace outputs {

namespace {

// strnlen stops at the field's width, so a name that fills the field needs no terminator.
std::string upper_field(const char* field, std::size_t width) {
    std::string text(field, strnlen(field, width));
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string seed_stream::text() const { return network + "." + station + "." + location + "." + channel; }

char band_code(double rate) {
    struct band {
        double lowest_rate;
        char code;
    };
    static constexpr band bands[] = {
        {1000.0, 'G'}, {250.0, 'D'}, {80.0, 'E'}, {10.0, 'S'}, {0.5, 'L'}, {0.05, 'V'}, {0.005, 'U'},
    };
    // Tested before the table because its bounds are strict: 5.0 gives 'M' here, while exactly 1.0
    // falls through to 'L'.
    if (rate > 1.0 && rate < 10.0) return 'M';
    for (const band& b : bands)
        if (rate >= b.lowest_rate) return b.code;
    return 'R';
}

seed_stream seed_stream_of(const station_id_rec& id, double rate) {
    seed_stream stream;
    stream.network = upper_field(id.network, sizeof id.network).substr(0, 2);
    if (stream.network.empty()) stream.network = "XX";
    stream.station = upper_field(id.station, sizeof id.station);
    if (rate > 0.0) {
        const bool letter_or_digit = std::isalnum(static_cast<unsigned char>(id.component)) != 0;
        const char orientation =
            letter_or_digit ? static_cast<char>(std::toupper(static_cast<unsigned char>(id.component))) : 'X';
        stream.channel = {band_code(rate), 'H', orientation};
    }
    return stream;
}

}  // namespace outputs
