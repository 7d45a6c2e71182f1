/*
 * Gives a test its own corner of the process and turns what programs leave on disk into plain
 * values to compare. The current directory and the platform settings belong to the whole process,
 * so a scratch_directory must outlive the work done in it, and making or dropping one resets those
 * settings. A program under test runs as a child whose standard streams are files, read back with
 * the same helpers the tests use. The SAC, miniSEED and PNG readers answer an unreadable file with
 * an empty result.
 */
#include "test_support.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <libmseed.h>
#include <png.h>

#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"
#include "recording/records.h"

namespace testing_support {

scratch_directory::scratch_directory() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp writes the name it picks over the six X's, so it needs a writable, terminated
    // buffer. An empty TMPDIR counts as unset.
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quakrec-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    char cwd[4096];
    previous_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
    platform::reset_settings();
    platform::settings().drives.directory['C' - 'A'] = path_;
}

scratch_directory::~scratch_directory() {
    // Step out first, so the process is not left in a deleted directory. A destructor must not
    // throw, hence perror and the error_code form of remove_all.
    if (chdir(previous_.c_str()) != 0) std::perror("chdir");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    platform::reset_settings();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened yields an empty string, just like an empty file; file_exists
    // tells them apart.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write_file(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string recorder_record_only() {
    struct {
        record_tag tag;
        recorder_rec record;
    } block{};
    fill_record_tag(recorder_rec_id, &block.tag);
    fill_record_defaults(recorder_rec_id, &block.record);
    return std::string(reinterpret_cast<const char*>(&block), sizeof block);
}

std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& directory, const std::vector<std::string>& environment,
                       const std::string& input) {
    // Output goes to files so that large outputs cannot block the child.
    std::string out_path = directory + "/.stdout", err_path = directory + "/.stderr",
                in_path = directory + "/.stdin";
    // The directory must be absolute: the child opens these files after its chdir, where a
    // relative path would be looked up inside itself.
    write_file(in_path, input);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and buffered output copied from the parent at fork. A test
        // sees 126 when the directory cannot be entered and 127 when exec fails.
        if (chdir(directory.c_str()) != 0) _exit(126);
        int in = open(in_path.c_str(), O_RDONLY);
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
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this child alone; RUSAGE_CHILDREN would give the largest of all
    // children waited for so far.
    wait4(pid, &status, 0, &usage);
    run_result r;
    // exit(3) gives 3; death by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peak_rss_kb = usage.ru_maxrss;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    std::remove(out_path.c_str());
    std::remove(err_path.c_str());
    std::remove(in_path.c_str());
    return r;
}

std::vector<std::string> node_websocket_flags(const std::string& node) {
    // Asked in a folder of its own: run_program keeps the output there.
    const scratch_directory probe;
    // node -p ends its answer with a newline, so only the start is compared. A node that cannot
    // run prints nothing and gets no flag.
    if (run_program(node, {"-p", "typeof WebSocket"}, probe.path()).out.rfind("undefined", 0) == 0)
        return {"--experimental-websocket"};
    return {};
}

void use_data_clock(double start) {
    u_set_gmt();
    l_clear_log_path();
    platform::reset_settings();
    platform::settings().clock.calendar = platform::clock_kind::data;
    dos_set_data_clock(start);
}

// SAC files are headers of 158 four-byte words (npts word 79, version word
// 76) followed by the samples as floats.
sac_file read_sac(const std::string& path) {
    const std::string bytes = read_file(path);
    sac_file sac;
    if (bytes.size() < 632) {
        return sac;
    }
    auto word = [&bytes](std::size_t index, bool swap) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + index * 4, 4);
        return swap ? __builtin_bswap32(v) : v;
    };
    // A 6 read in host order needs no swap; stored in the other order it reads as 0x06000000.
    const bool swap = word(76, false) != 6;
    sac.npts = static_cast<int32_t>(word(79, swap));
    // Stops at the header's count or the end of the file, whichever comes first: 640 bytes with
    // npts 3 give two samples, as the third would end at 644. npts keeps the header's value, so a
    // cut file shows.
    for (int32_t i = 0; i < sac.npts && 632 + (i + 1) * 4 <= static_cast<int32_t>(bytes.size()); ++i) {
        const uint32_t v = word(158 + static_cast<std::size_t>(i), swap);
        float f;
        std::memcpy(&f, &v, 4);
        sac.samples.push_back(f);
    }
    return sac;
}

std::vector<mseed_trace> read_mseed_traces(const std::string& path) {
    MSTraceGroup* group = nullptr;
    std::vector<mseed_trace> traces;
    // Length 0 lets libmseed detect the record length, and the two -1.0 choose its default time
    // and rate tolerances. The last 1 unpacks the samples, which are read below.
    if (ms_readtraces(&group, path.c_str(), 0, -1.0, -1.0, 1, 1, 1, 0) != MS_NOERROR) {
        mst_freegroup(&group);
        return traces;
    }
    for (MSTrace* t = group->traces; t != nullptr; t = t->next) {
        mseed_trace trace;
        trace.stream = std::string(t->network) + "." + t->station + "." + t->location + "." + t->channel;
        trace.start = t->starttime;
        trace.rate = t->samprate;
        // Only 32-bit integer samples are copied; a trace of another type keeps its stream, start
        // and rate but no samples.
        if (t->sampletype == 'i') {
            const auto* samples = static_cast<const int32_t*>(t->datasamples);
            trace.samples.assign(samples, samples + t->numsamples);
        }
        traces.push_back(std::move(trace));
    }
    mst_freegroup(&group);
    return traces;
}

rgb_image read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    rgb_image out;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return out;
    }
    image.format = PNG_FORMAT_RGB;
    // The size depends on the format, so that is set first: 4 by 2 pixels of RGB take 24 bytes.
    // The row stride of 0 below means rows without padding, which rgb_image::at relies on.
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return {};
    }
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    return out;
}

}  // namespace testing_support
