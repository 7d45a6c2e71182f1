/*
 * Cuts each channel's buffers into runs of evenly spaced samples, packs them into miniSEED records
 * and appends these to one file per stream and day. begin has to come first, as it sets up the
 * channels and the rate; buffer then feeds add, which opens day files and hands full records to
 * pack and write_records. tick flushes what waits, syncs the files and looks at the free space,
 * and end does a last flush. A failed write travels up as a write_failure to the method that was
 * called, where fault pauses the archive: waiting samples are dropped, files closed, and later
 * buffers ignored until tick lifts the pause.
 */
#include "outputs/archive.h"

#include <fcntl.h>
#include <libmseed.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "outputs/miniseed_records.h"
#include "quakeml_export.h"

namespace outputs {

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr double seconds_per_day = 86400.0;
// A sample this close before midnight already belongs to the next day: the
// buffer times carry a little rounding.
constexpr double midnight_tolerance = 1e-6;
// The record header has six digits for the sequence number, so after this one it starts again at
// 1.
constexpr int32_t last_sequence_number = 999999;
// How far back from a file's end a whole record is looked for.
constexpr int records_looked_back = 8;

// A slash or a dot in a code also becomes '_', so a code stays one part of the path and the dots
// in a file name separate codes and nothing else.
std::string path_part(const std::string& code) {
    std::string part = code;
    for (char& c : part)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    return part;
}

// NET/STA/CHA.D, the stream's directory in a year's.
fs::path stream_directory(const seed_stream& stream) {
    return fs::path(path_part(stream.network)) / path_part(stream.station) / (path_part(stream.channel) + ".D");
}

// NET.STA.LOC.CHA.D., which the year and the day of the year follow.
std::string day_file_stem(const seed_stream& stream) {
    // An empty location code leaves two dots side by side, as in XX.ABC..HHZ.D.
    return path_part(stream.network) + "." + path_part(stream.station) + "." + path_part(stream.location) + "." +
           path_part(stream.channel) + ".D.";
}

// Lists the directory in full before returning, so the caller may remove entries while it walks
// the result. A directory that is missing or cannot be read gives an empty list, and an error on
// the way ends the list early.
std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(directory, error), end;
    for (; !error && it != end; it.increment(error)) entries.push_back(it->path());
    return entries;
}

struct civil_day {
    int year;
    int day_of_year;
};

// Days count from 1970-01-01, which is day 0 and gives year 1970, day of year 1; tm_yday itself
// counts from 0.
civil_day civil(int64_t day) {
    const auto t = static_cast<time_t>(day * 86400);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_yday + 1};
}

// The inverse of civil: January 1 of the year in whole days, plus the day of the year less one.
// 1970 and 32 give 31.
int64_t day_number(int year, int day_of_year) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mday = 1;
    return static_cast<int64_t>(timegm(&tm)) / 86400 + day_of_year - 1;
}

// floor, not a plain cast, puts times before 1970 in the right day too. With the tolerance
// 86399.9999995 already belongs to day 1.
int64_t day_of(double t) { return static_cast<int64_t>(std::floor((t + midnight_tolerance) / seconds_per_day)); }

// A write that failed: where, and the system's reason.
struct write_failure {
    std::string path;
    // An errno value, which fault turns into text with strerror.
    int error;
};

// While paused_ is set no sample waits and no file is open: pause sees to both, and buffer returns
// before anything could change that. low_space_ tells the two kinds of pause apart, since a lack
// of room ends by measuring and a failed write by trying again.
class archive final : public consumer {
public:
    // The tick is a tenth of flush_seconds, kept between 10 ms and 1 s. The flush period is one
    // tick shorter than flush_seconds, because a flush waits for the first tick after it is due: 5
    // s gives ticks of 500 ms and a period of 4.5 s, so the flush comes at about 5 s at the
    // latest.
    explicit archive(const platform::archive_settings& settings)
        : settings_(settings),
          tick_(std::clamp(std::chrono::milliseconds(static_cast<int64_t>(settings.flush_seconds * 100.0)),
                           std::chrono::milliseconds(10), std::chrono::milliseconds(1000))),
          flush_period_(std::max<clock_type::duration>(
              std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(settings.flush_seconds)) -
                  tick_,
              tick_)) {}

    // Closes files without packing what still waits; end is what writes that. After end this finds
    // nothing open.
    ~archive() override {
        for (channel_file& ch : channels_) close_file(ch);
    }

    const char* name() const override { return "archive"; }
    // It keeps up with far more than real time, so the smallest ring does (at
    // 128 channels eight buffers, 20 s of data for a disk that stalls), and it
    // keeps what the archive adds to the recorder's memory within 2 MB.
    size_t ring_bytes() const override { return size_t{512} << 10; }
    std::chrono::milliseconds tick_interval() const override { return tick_; }

    void begin(const recording_facts& facts) override {
        facts_ = facts;
        channels_.resize(facts.channels);
        std::set<std::string> seen;
        for (uint16_t c = 0; c < facts.channels; ++c) {
            channel_file& ch = channels_[c];
            ch.stream = facts.streams[c];
            // A channel without a station or channel code is left out with no message.
            ch.archived = !ch.stream.station.empty() && !ch.stream.channel.empty();
            // Two channels of one stream would append to the same day file, so the first keeps it
            // and later ones are left out.
            if (ch.archived && !seen.insert(ch.stream.text()).second) {
                ch.archived = false;
                report(report_kind::warning, name(),
                       "channel " + std::to_string(c) + " has the stream " + ch.stream.text() +
                           " of an earlier channel and is not archived\n");
            }
            // Steim-2 fits at most seven samples in four bytes, so twice the record length in
            // samples is more than one record holds. The room covers such a remainder and a new
            // buffer, which spares reallocations while recording.
            ch.pending.reserve(facts.samples_per_channel + 2 * static_cast<size_t>(settings_.record_length));
            ch.packed.reserve(2 * static_cast<size_t>(settings_.record_length));
        }
        report(report_kind::note, name(),
               "miniSEED records of " + std::to_string(settings_.record_length) + " bytes in " + settings_.directory +
                   "\n");
        next_flush_ = clock_type::now() + flush_period_;
        // Comes last because it may pause at once, which walks the channels set up above.
        check_space();
    }

    void buffer(const buffer_view& view) override {
        if (paused_) return;
        try {
            for (uint16_t c = 0; c < facts_.channels; ++c)
                if (channels_[c].archived) add(channels_[c], view.start, view.channel(c), view.samples_per_channel);
        } catch (const write_failure& failure) {
            // A fault in one channel pauses them all, so the channels after it lose this buffer
            // too.
            fault(failure);
        }
        // Called once the loop is through, so that the gaps of the channels come out as one
        // warning.
        report_restart_gap();
    }

    // The lost samples need no other handling: the next buffer starts later than next_time
    // expects, and add begins a new run there.
    void lost(uint64_t buffers) override {
        report(report_kind::warning, name(),
               "fell behind: " + std::to_string(buffers) + (buffers == 1 ? " buffer was" : " buffers were") +
                   " not archived\n");
    }

    void tick() override {
        const auto now = clock_type::now();
        if (paused_) {
            if (now < retry_at_) return;
            retry_at_ = now + flush_period_;
            // For lack of room the pause holds until check_space measures enough. After a failed
            // write there is nothing to measure, so the pause is just lifted; if the next write
            // fails too, fault pauses again without a second warning.
            if (low_space_) check_space();
            else paused_ = false;  // the next buffer tries to write
            return;
        }
        if (now < next_flush_) return;
        next_flush_ = now + flush_period_;
        try {
            flush();
        } catch (const write_failure& failure) {
            fault(failure);
            return;
        }
        check_space();
    }

    void end() override {
        // During a pause nothing waits, so there is nothing to flush.
        if (!paused_) {
            try {
                flush();
            } catch (const write_failure& failure) {
                fault(failure);
            }
        }
        for (channel_file& ch : channels_) close_file(ch);
    }

private:
    // One stream's day file and the run of samples being archived into it:
    // sample n of the run lies at run_start + n / rate.
    struct channel_file {
        seed_stream stream;
        bool archived = false;
        std::string path;
        int fd = -1;
        // The lowest value stands for no open file. It equals no real day, so the next sample
        // makes add open one.
        int64_t day = std::numeric_limits<int64_t>::min();
        // A failed write truncates the file back to this size.
        off_t committed = 0;  // bytes of whole records
        // NAN otherwise, which adopt_file_end tests for. It is the time the next sample would
        // have, not that of the last one.
        double file_end = NAN;  // time after the last record, when the file holds one
        bool unsynced = false;
        // Taken up from the file's last record when one is found, so the numbering goes on after a
        // restart.
        int32_t sequence = 1;
        bool run_open = false;
        bool fresh = true;   // no sample of the run archived yet
        bool seen = false;   // this process has archived the stream already
        double run_start = 0.0;
        int64_t run_written = 0;  // samples of the run in records on the disk
        // The samples of the run that follow the run_written ones. They enter after the day's file
        // is open, so pack can rely on fd.
        std::vector<int32_t> pending;
        std::vector<char> packed;
    };

    double rate() const { return facts_.rate; }
    // Computed from the run's start and a sample count, never by adding up steps, so rounding does
    // not build up. A run from 1000.0 at 100 samples a second with 250 written and 50 waiting goes
    // on at 1003.0.
    double next_time(const channel_file& ch) const {
        return ch.run_start + static_cast<double>(ch.run_written + static_cast<int64_t>(ch.pending.size())) / rate();
    }

    // Each pass skips samples, moves the run, or takes samples up to midnight at most. The time of
    // a sample is compared with the one the run expects: within half a sample the run keeps its
    // own grid, so jitter in the buffer times neither splits a run nor shifts it.
    void add(channel_file& ch, double start, const int16_t* codes, uint32_t count) {
        uint32_t first = 0;
        while (first < count) {
            const double sample_time = start + first / rate();
            if (ch.run_open) {
                const double offset = (sample_time - next_time(ch)) * rate();
                if (offset < -0.5) {  // already archived
                    // An offset of -3 skips three samples. Below -0.5 the rounding gives at least
                    // 1, so the loop moves on.
                    first += static_cast<uint32_t>(std::min<double>(count - first, std::llround(-offset)));
                    continue;
                }
                // A gap: the old run's remainder goes out as a shorter record, and the new run
                // starts at this sample's own time.
                if (offset > 0.5) close_run(ch);
            }
            if (!ch.run_open) {
                ch.run_open = true;
                ch.fresh = true;
                ch.run_start = sample_time;
                ch.run_written = 0;
            }
            const double at = next_time(ch);
            const int64_t day = day_of(at);
            if (day != ch.day) {
                // Must come before close_file, as the waiting samples belong to the old day and
                // its file. For a first sample there is nothing to pack or close.
                pack(ch, true);
                close_file(ch);
                open_day(ch, day);
                // When the file already reaches past this sample the run now starts at the file's
                // end, so the pass is repeated and the skip above drops what the file holds.
                if (adopt_file_end(ch, at)) continue;
            } else if (ch.fresh && adopt_file_end(ch, at)) {
                continue;
            }
            const double midnight = static_cast<double>(day + 1) * seconds_per_day - midnight_tolerance;
            // Counts the samples from at that lie before midnight: at 100 a second and 0.025 s
            // before it, 2.4999 rounds up to 3. At least 1 keeps the loop going, at most what is
            // left stays inside the buffer.
            const auto before_midnight = static_cast<uint32_t>(
                std::clamp<double>(std::ceil((midnight - at) * rate()), 1.0, static_cast<double>(count - first)));
            for (uint32_t i = 0; i < before_midnight; ++i)
                ch.pending.push_back(sample_value(codes[first + i], facts_.zero_offset));
            first += before_midnight;
            ch.fresh = false;
            ch.seen = true;
            pack(ch, false);
        }
    }

    // A run that starts where the day file already holds data goes on from the
    // file's last sample: what the file holds is skipped, and a run that
    // starts just after it keeps its sample grid. True when the run moved.
    bool adopt_file_end(channel_file& ch, double at) {
        // With samples waiting the run must not move, since their times follow from run_start.
        if (!ch.pending.empty() || std::isnan(ch.file_end)) return false;
        const double offset = (at - ch.file_end) * rate();
        if (offset > 0.5) {
            // A gap within this process does not count as a restart gap.
            if (!ch.seen) note_restart_gap(ch.file_end, at);
            return false;
        }
        // If the file ends at 12:00:10 and the run began at 12:00:04, it now starts at 12:00:10
        // and stays fresh while add skips six seconds. Within half a sample of the end the run
        // takes the file's grid and the result is false, so the samples are taken at once.
        ch.run_start = ch.file_end;
        ch.run_written = 0;
        ch.fresh = offset < -0.5;
        return ch.fresh;
    }

    // Merges the gaps into one span from the earliest start to the latest end: 10.0 to 20.0 and
    // 11.0 to 20.5 are reported as 10.0 to 20.5.
    void note_restart_gap(double from, double to) {
        ++gap_channels_;
        gap_from_ = std::min(gap_from_, from);
        gap_to_ = std::max(gap_to_, to);
    }

    void report_restart_gap() {
        if (gap_channels_ == 0) return;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", gap_to_ - gap_from_);
        report(report_kind::warning, name(),
               std::to_string(gap_channels_) + (gap_channels_ == 1 ? " channel resumes" : " channels resume") +
                   " after a gap from " + qkexport::iso_time(gap_from_) + " to " + qkexport::iso_time(gap_to_) + " (" + seconds +
                   " s) that was never archived\n");
        gap_channels_ = 0;
        gap_from_ = std::numeric_limits<double>::infinity();
        gap_to_ = -std::numeric_limits<double>::infinity();
    }

    void close_run(channel_file& ch) {
        pack(ch, true);
        ch.run_open = false;
    }

    // Packs the waiting samples into records and writes them: whole records
    // only, or with flush also the rest as a shorter record.
    void pack(channel_file& ch, bool flush) {
        if (ch.pending.empty()) return;
        ch.packed.clear();
        const int64_t packed =
            packer_.pack(ch.stream, ch.run_start + static_cast<double>(ch.run_written) / rate(), rate(),
                         settings_.record_length, ch.sequence, ch.pending, flush, ch.packed);
        // Too few samples for a whole record; they wait for more or for a flush.
        if (packed == 0) return;
        // Comes before the counters move, so that after a failure run_written and file_end still
        // cover just what was written.
        write_records(ch);
        ch.pending.erase(ch.pending.begin(), ch.pending.begin() + packed);
        ch.run_written += packed;
        ch.file_end = ch.run_start + static_cast<double>(ch.run_written) / rate();
    }

    void write_records(channel_file& ch) {
        size_t done = 0;
        while (done < ch.packed.size()) {
            const ssize_t n = ::write(ch.fd, ch.packed.data() + done, ch.packed.size() - done);
            // A signal that interrupts the write is no failure; a short write goes on from done.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // errno is saved before ftruncate can change it. A write of 0 bytes sets none and
                // is taken as a full disk.
                const int error = n < 0 ? errno : ENOSPC;
                // Only whole records stay in the file.
                std::ignore = ftruncate(ch.fd, ch.committed);
                throw write_failure{ch.path, error};
            }
            done += static_cast<size_t>(n);
        }
        ch.committed += static_cast<off_t>(ch.packed.size());
        ch.unsynced = true;
        // This is the one place that clears the flag, so the note follows a write that succeeded
        // and not merely the end of a pause.
        if (fault_reported_) {
            fault_reported_ = false;
            report(report_kind::note, name(), "writing again to " + settings_.directory + "\n");
        }
    }

    void open_day(channel_file& ch, int64_t day) {
        const civil_day date = civil(day);
        ch.path = sds_path(settings_.directory, ch.stream, date.year, date.day_of_year);
        std::error_code error;
        fs::create_directories(fs::path(ch.path).parent_path(), error);
        if (error) throw write_failure{fs::path(ch.path).parent_path().string(), error.value()};
        // Opened for reading too, as read_file_end looks at the last records. With O_APPEND each
        // write lands at the current end, also after the file was truncated.
        ch.fd = ::open(ch.path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (ch.fd < 0) throw write_failure{ch.path, errno};
        struct stat st;
        if (fstat(ch.fd, &st) != 0) throw write_failure{ch.path, errno};
        ch.day = day;
        ch.committed = st.st_size;
        // Forgets the end of the previous file before the new one is read; otherwise a new empty
        // file would seem to hold data.
        ch.file_end = NAN;
        if (st.st_size > 0) read_file_end(ch);
        // The first channel to reach a new day cleans up for all streams. It runs after the file
        // is open, so that this stream's directory for the day is not empty and stays.
        if (settings_.keep_days > 0 && day > newest_day_) {
            newest_day_ = day;
            remove_old_days();
        }
    }

    // Where the day file ends: the end of its last whole record. A record
    // cut short (a power cut while it was written) is cut off.
    void read_file_end(channel_file& ch) {
        // The configured length is tried first, then the other one, as the file may have been
        // written with a different setting.
        const int lengths[] = {settings_.record_length, settings_.record_length == 512 ? 4096 : 512};
        std::vector<char> record(4096);
        for (int length : lengths) {
            // The last multiple of the record length: 5000 bytes with 512 give 4608, and the
            // record read first is the one from 4096 to 4608.
            off_t whole = ch.committed - ch.committed % length;
            for (int back = 0; back < records_looked_back && whole >= length; ++back, whole -= length) {
                if (pread(ch.fd, record.data(), static_cast<size_t>(length), whole - length) != length) break;
                MSRecord* last = nullptr;
                // The length must match as well, or records of 512 bytes could pass for ones of
                // 4096.
                const bool whole_record = msr_parse(record.data(), length, &last, length, 0, 0) == MS_NOERROR &&
                                          last->reclen == length;
                if (whole_record) {
                    // libmseed counts time in ticks, HPTMODULUS to the second. 100 samples from
                    // 10.0 at 100 a second end at 11.0, where the next sample belongs.
                    ch.file_end = static_cast<double>(last->starttime) / HPTMODULUS +
                                  static_cast<double>(last->samplecnt) / rate();
                    ch.sequence = last->sequence_number >= last_sequence_number ? 1 : last->sequence_number + 1;
                }
                // Freed before the result is looked at, so the paths that try further back free it
                // too.
                msr_free(&last);
                if (!whole_record) continue;
                if (whole != ch.committed) {
                    report(report_kind::warning, name(),
                           "cut " + std::to_string(ch.committed - whole) + " bytes after the last whole record of " +
                               ch.path + "\n");
                    if (ftruncate(ch.fd, whole) != 0) throw write_failure{ch.path, errno};
                    ch.committed = whole;
                }
                return;
            }
        }
        // file_end stays NAN here, so add treats the file as if it held no data and skips nothing.
        report(report_kind::warning, name(), ch.path + " does not end in a miniSEED record; appending after it\n");
    }

    void close_file(channel_file& ch) {
        // Makes repeated calls harmless, as end, pause and the destructor may each close the same
        // channel.
        if (ch.fd < 0) return;
        ::close(ch.fd);
        ch.fd = -1;
        ch.day = std::numeric_limits<int64_t>::min();
        ch.unsynced = false;
    }

    void flush() {
        // Each channel's samples are handed to the system before the first sync, so a sync that
        // fails does not keep another channel's from being written.
        for (channel_file& ch : channels_) pack(ch, true);
        for (channel_file& ch : channels_) {
            if (!ch.unsynced) continue;
            if (fdatasync(ch.fd) != 0) throw write_failure{ch.path, errno};
            ch.unsynced = false;
        }
    }

    // Everything waiting is dropped and every file closed, so that the archive
    // starts afresh (and finds the files again) when it resumes.
    void pause() {
        paused_ = true;
        retry_at_ = clock_type::now() + flush_period_;
        // seen is left as it is: for a stream already archived, the gap a pause leaves is not
        // reported as one from a restart.
        for (channel_file& ch : channels_) {
            ch.pending.clear();
            ch.run_open = false;
            close_file(ch);
        }
    }

    void fault(const write_failure& failure) {
        if (!fault_reported_) {
            char every[32];
            std::snprintf(every, sizeof every, "%g", settings_.flush_seconds);
            report(report_kind::warning, name(),
                   "cannot write " + failure.path + ": " + std::strerror(failure.error) +
                       "; archiving pauses and tries again every " + every + " s\n");
            fault_reported_ = true;
        }
        pause();
    }

    void check_space() {
        if (settings_.min_free_percent <= 0) return;
        // Before its first file the directory may not be there yet: the disk
        // it will be on is that of the nearest directory above it.
        fs::path on = settings_.directory;
        // The walk stops at the root, or at an empty path when no part of a relative one exists;
        // the current directory is measured then.
        std::error_code error;
        while (!fs::exists(on, error) && on.has_relative_path()) on = on.parent_path();
        if (on.empty()) on = ".";
        struct statvfs vfs;
        // When the space cannot be read the state stays as it was, paused or not.
        if (statvfs(on.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return;
        // Widened before the multiplication, which could overflow a narrower block count. The
        // result is rounded down, so 4.9 % counts as 4 and is below a minimum of 5.
        const auto percent = static_cast<int>(static_cast<unsigned long long>(vfs.f_bavail) * 100 / vfs.f_blocks);
        if (percent < settings_.min_free_percent) {
            if (!low_space_) {
                report(report_kind::warning, name(),
                       "only " + std::to_string(percent) + " % of " + settings_.directory +
                           " is free, less than min_free_percent = " + std::to_string(settings_.min_free_percent) +
                           "; archiving pauses until there is room\n");
                low_space_ = true;
                // What waits is written while there is still some room, since pause would drop it.
                // If that fails, fault has paused already and the second pause finds nothing left
                // to do.
                if (!paused_) {
                    try {
                        flush();
                    } catch (const write_failure& failure) {
                        fault(failure);
                    }
                }
                pause();
            }
            return;
        }
        // Both flags go together, so the next buffer is archived again and opens its files anew.
        if (low_space_) {
            low_space_ = false;
            paused_ = false;
            report(report_kind::note, name(),
                   std::to_string(percent) + " % of " + settings_.directory + " is free; archiving again\n");
        }
    }

    // The day files of every stream from before the last keep_days days, and
    // the directories they leave empty.
    void remove_old_days() {
        // With day 100 the newest and seven days to keep this is 94, so 94 to 100 stay.
        const int64_t first_kept = newest_day_ - settings_.keep_days + 1;
        std::error_code error;
        // Any entry is tried as a year; one without the stream's directories below it gives an
        // empty list.
        for (const fs::path& year : entries_of(settings_.directory)) {
            for (const channel_file& ch : channels_) {
                if (!ch.archived) continue;
                const fs::path directory = year / stream_directory(ch.stream);
                const std::string stem = day_file_stem(ch.stream);
                for (const fs::path& file : entries_of(directory)) {
                    const std::string file_name = file.filename().string();
                    int file_year = 0, day_of_year = 0, used = 0;
                    // The stem is compared first, so the scan starts inside the name. %n does not
                    // count in sscanf's result, and the length it gives must reach the end of the
                    // name, which leaves a file with something after the date alone.
                    const bool day_file =
                        file_name.compare(0, stem.size(), stem) == 0 &&
                        std::sscanf(file_name.c_str() + stem.size(), "%4d.%3d%n", &file_year, &day_of_year, &used) ==
                            2 &&
                        file_name.size() == stem.size() + static_cast<size_t>(used);
                    if (day_file && day_number(file_year, day_of_year) < first_kept) fs::remove(file, error);
                }
                // CHA.D, STA, NET and the year, as far as they are empty.
                fs::path p = directory;
                // Four levels end at the year, so the archive's own directory is never removed. A
                // directory that is missing or cannot be read sets error and ends the climb.
                for (int level = 0; level < 4 && fs::is_empty(p, error) && !error; ++level, p = p.parent_path())
                    fs::remove(p, error);
            }
        }
    }

    const platform::archive_settings settings_;
    // Declared before flush_period_, whose initialiser reads it: members are initialised in the
    // order of their declaration.
    const std::chrono::milliseconds tick_;
    const clock_type::duration flush_period_;
    recording_facts facts_;
    record_packer packer_;
    std::vector<channel_file> channels_;
    clock_type::time_point next_flush_{};
    clock_type::time_point retry_at_{};
    bool paused_ = false;
    bool low_space_ = false;
    bool fault_reported_ = false;
    // The lowest value makes the first day file opened after a start clean up as well.
    int64_t newest_day_ = std::numeric_limits<int64_t>::min();
    int gap_channels_ = 0;
    // The infinities let the first gap replace both ends in min and max.
    double gap_from_ = std::numeric_limits<double>::infinity();
    double gap_to_ = -std::numeric_limits<double>::infinity();
};

}  // namespace

// The date is padded with zeros, so day 7 of 2024 ends in 2024.007; remove_old_days reads the same
// form back.
std::string sds_path(const std::string& directory, const seed_stream& stream, int year, int day_of_year) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d.%03d", year, day_of_year);
    return (fs::path(directory) / std::to_string(year) / stream_directory(stream) / (day_file_stem(stream) + date))
        .string();
}

// Touches no disk yet: the directories and files are made when the first samples arrive.
std::unique_ptr<consumer> make_archive(const platform::archive_settings& settings) {
    return std::make_unique<archive>(settings);
}

}  // namespace outputs
