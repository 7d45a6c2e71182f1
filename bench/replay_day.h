#pragma once
// Long miniSEED recordings for a replay of many channels, made of real ones:
// the three minutes of the Westmorland swarm (16 stations, HHZ, HHN and HHE)
// repeated back to back. Channel c carries recorded stream c mod 48 (the HHZ
// streams first, then HHN, then HHE, stations in name order) as copy c / 48,
// told apart by its location code (00, 01, 02); every copy keeps the start
// offset of its station and is packed as recorded, into 4096-byte Steim-2
// records, one file per channel.
#include <string>
#include <vector>

namespace bench {

struct replay_day {
    std::vector<std::string> streams;  // NET.STA.LOC.CHA of each channel
    std::vector<char> components;      // the component letter of each channel
    double megabytes = 0.0;            // of the files written
    std::string failure;               // empty when the files were written
};

// Writes the files of `channels` channels covering `seconds` (whole repeats
// of the three minutes) into `directory`, from the recordings' mseed/ folder.
replay_day write_replay_day(const std::string& recordings, const std::string& directory, int channels,
                            double seconds);

}  // namespace bench
