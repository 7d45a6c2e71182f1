#include "session_run.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace e2e {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

namespace {

std::vector<std::string> demo_station_names() {
    std::ifstream in(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv");
    std::vector<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string network, station;
        std::getline(fields, network, ',');
        std::getline(fields, station, ',');
        names.push_back(station);
    }
    return names;
}

}  // namespace

std::string control_file(int channels, const std::string& extra) {
    std::vector<std::string> names = demo_station_names();
    std::ostringstream out;
    out << "ChannelBlocksize = 256;\nEventAlertBell = OFF;\n" << extra << "\n";
    for (int c = 0; c < channels; ++c) {
        const std::string& name = names[static_cast<size_t>(c) % names.size()];
        out << "Ch = " << c << ", StName = " << name << ", Component = '"
            << (c < static_cast<int>(names.size()) ? 'Z' : static_cast<char>('A' + c / 16)) << "', Display = ON;\n";
    }
    return out.str();
}

session_run::session_run(const session_setup& setup) {
    std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    write_file(dir_.file("QUAKREC.INP"), control_file(setup.channels, setup.control_extra));
    write_file(dir_.file("stations.csv"), read_file(demo + "stations.csv"));
    write_file(dir_.file("rsam.fft"), read_file(demo + "rsam.fft"));
    write_file(dir_.file("scenario.txt"), setup.scenario);
    if (setup.station_file) {
        auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"}, dir_.path());
        EXPECT_EQ(built.status, 0) << built.err;
    }
    std::ostringstream ini;
    ini << "[board]\npacing = fast\n[source]\nkind = synthetic\nscenario = scenario.txt\nstations = stations.csv\n"
        << "[clock]\ncalendar = data\n[screen]\npresenter = headless\n[restart]\naction = exit\n";
    if (!setup.keys.empty()) {
        write_file(dir_.file("keys.txt"), setup.keys);
        ini << "[keys]\nsource = script\nscript = keys.txt\n";
    } else {
        ini << "[keys]\nsource = none\n";
    }
    ini << setup.platform_extra;
    write_file(dir_.file("PLATFORM.INI"), ini.str());
    result_ = run_program(QUAKREC_BINARY, setup.args, dir_.path(), {"QUAKREC_PLATFORM=PLATFORM.INI"});
}

std::string session_run::log() const {
    std::vector<std::string> logs;
    for (const auto& name : testing_support::list_directory(dir_.path()))
        if (name.size() > 4 && name.substr(name.size() - 4) == ".LOG") logs.push_back(name);
    std::sort(logs.begin(), logs.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string all;
    for (const auto& name : logs) all += read_file(dir_.file(name));
    return all;
}

}  // namespace e2e
