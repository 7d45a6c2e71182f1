#include "session_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

// As run_program, with the program in the background while `watch` runs.
testing_support::run_result run_watched(const std::string& program, const std::vector<std::string>& args,
                                        const std::string& directory, const std::vector<std::string>& environment,
                                        const std::function<void(int, const std::string&)>& watch) {
    const std::string out_path = directory + "/.stdout", err_path = directory + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& e : environment) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    watch(pid, directory);
    int status = 0;
    waitpid(pid, &status, 0);
    testing_support::run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    return r;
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

session_run::session_run(const session_setup& setup) { run(setup); }

void session_run::run_again(const session_setup& setup) { run(setup); }

void session_run::run(const session_setup& setup) {
    std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    write_file(dir_.file("QUAKREC.INP"),
               setup.control.empty() ? control_file(setup.channels, setup.control_extra) : setup.control);
    write_file(dir_.file("stations.csv"), read_file(demo + "stations.csv"));
    write_file(dir_.file("rsam.fft"), read_file(demo + "rsam.fft"));
    write_file(dir_.file("scenario.txt"), setup.scenario);
    if (setup.station_file && !testing_support::file_exists(dir_.file("STATION.@@@"))) {
        auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "STATION.@@@", "stations.csv"}, dir_.path());
        EXPECT_EQ(built.status, 0) << built.err;
    }
    for (const auto& name : setup.directories) std::filesystem::create_directories(dir_.file(name));
    for (const auto& [name, contents] : setup.files) write_file(dir_.file(name), contents);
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
    if (setup.before_run) setup.before_run(dir_.path());
    std::vector<std::string> environment = {"QUAKREC_PLATFORM=PLATFORM.INI"};
    environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
    if (setup.runner) {
        result_ = setup.runner(QUAKREC_BINARY, setup.args, dir_.path(), environment);
    } else if (setup.while_running) {
        result_ = run_watched(QUAKREC_BINARY, setup.args, dir_.path(), environment, setup.while_running);
    } else {
        result_ = run_program(QUAKREC_BINARY, setup.args, dir_.path(), environment);
    }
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

std::vector<quake_truth> read_truth(const std::string& path) {
    std::ifstream in(path);
    std::vector<quake_truth> quakes;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, key;
        int number;
        if (!(words >> kind) || kind != "quake") continue;
        words >> number;
        quake_truth q;
        while (words >> key) {
            double value;
            words >> value;
            if (key == "origin") q.origin = value;
            if (key == "lat") q.latitude = value;
            if (key == "lon") q.longitude = value;
            if (key == "depth") q.depth = value;
            if (key == "mag") q.magnitude = value;
        }
        quakes.push_back(q);
    }
    return quakes;
}

std::string record_one_earthquake(std::string& failure) {
    session_setup setup;
    setup.scenario = "start 1991-03-15T12:00:00\nend +150\nnoise 20\nquake 1991-03-15T12:01:00.0 34.00 -118.00 8.0 2.0\n";
    session_run run(setup);
    if (run.result().status != 1) {
        failure = "status " + std::to_string(run.result().status) + "\n" + run.result().out + run.result().err;
        return "";
    }
    return testing_support::read_file(run.file("91031500.WVM"));
}

}  // namespace e2e
