/*
 * Turns station input into the binary station file and reads such files back for listing and
 * checking. Building reads the whole input, picks a parser by format, checks each station, makes a
 * fixed-size entry of it, sorts the entries by key, numbers the runs of equal keys and writes all
 * through a temporary file. An entry's key sits in the bytes of its record's channel field, and
 * sorting, run positions, shared_keys and check_entries all depend on it. Run positions can only
 * be set after sorting. Failures leave as build_error.
 */
#include "station_file_builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <tuple>

#include "foundation/stations.h"

namespace stationfile {
namespace {

// Binary mode keeps the bytes as they are, which the station file needs as its size and records
// are taken from them; what names the kind of file in the message.
std::string read_text(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw build_error(std::string(what) + " " + path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Copies the parsed list into the form that the FDSN parser also gives, so that build_entries need
// not know the source. The source text carries path and line for later messages.
std::vector<station_input> from_station_list(const std::vector<platform::station_list_entry>& list,
                                             const std::string& path) {
    std::vector<station_input> stations;
    stations.reserve(list.size());
    for (const auto& e : list) {
        station_input s;
        s.network = e.network;
        s.station = e.station;
        s.component = e.component;
        s.latitude = e.latitude;
        s.longitude = e.longitude;
        s.gain_factor = e.gain_factor;
        s.elevation_m = e.elevation_m;
        s.fields = e.fields;
        s.source = "station list " + path + ", line " + std::to_string(e.line);
        stations.push_back(std::move(s));
    }
    return stations;
}

// Both input formats pass through here before make_entry, which relies on the name lengths and the
// float range. The first fault throws, with the source of the station in front.
void check_station(const station_input& s) {
    auto fail = [&](const std::string& what) { throw build_error(s.source + ": " + what); };
    if (s.network.empty() || s.network.size() > 4)
        fail("the network code \"" + s.network + "\" is not 1 to 4 characters");
    if (s.station.empty() || s.station.size() > 5)
        fail("the station name \"" + s.station + "\" is not 1 to 5 characters");
    // A NUL inside a name would end it early when it is read back or handed to st_key as a C
    // string.
    if (s.network.find('\0') != std::string::npos || s.station.find('\0') != std::string::npos)
        fail("a name holds a NUL character");
    if (s.component == '\0') fail("the component is a NUL character");
    // Written as a negated range so that NaN is refused too: every comparison with NaN is false.
    if (!(s.latitude >= -90.0 && s.latitude <= 90.0)) fail("the latitude is outside -90..90");
    if (!(s.longitude >= -180.0 && s.longitude <= 180.0)) fail("the longitude is outside -180..180");
    // Converting a double beyond the range of float is undefined in C++, and make_entry does that
    // conversion.
    if (!std::isfinite(s.gain_factor) || std::fabs(s.gain_factor) > std::numeric_limits<float>::max())
        fail("the gain factor does not fit a float");
    if (!(s.elevation_m >= -12000.0 && s.elevation_m <= 9000.0)) fail("the elevation is outside -12000..9000 m");
}

// Builds one entry from a station that check_station has passed. The order matters: zero all
// bytes, set tag and defaults, then names and values, then the optional fields, and last the key.
// The run position is left to build_entries, as it depends on the neighbours.
station_file_entry make_entry(const station_input& s) {
    station_file_entry e;
    // Clears padding as well, since write_station_file writes the raw bytes; equal input then
    // gives equal bytes.
    std::memset(&e, 0, sizeof e);
    fill_record_tag(station_rec_id, &e.tag);
    fill_record_defaults(station_rec_id, &e.record);
    station_rec& r = e.record;
    // Clears the whole field before copying, so a short name is followed by zeros and not by
    // remains of the default. A name of full width has no terminator, which is why field_text
    // reads with a width.
    std::memset(r.id.network, 0, sizeof r.id.network);
    std::memcpy(r.id.network, s.network.data(), s.network.size());
    std::memset(r.id.station, 0, sizeof r.id.station);
    std::memcpy(r.id.station, s.station.data(), s.station.size());
    r.id.component = s.component;
    r.latitude = s.latitude;
    r.longitude = s.longitude;
    r.gain = static_cast<float>(s.gain_factor);

    const platform::station_file_fields& f = s.fields;
    if (f.spare) r.id.spare = *f.spare;
    if (f.f12) r.file_field12 = *f.f12;
    if (f.f14) r.file_field14 = *f.f14;
    // The elevation goes here unless the station list sets f32 itself; the explicit value wins.
    // The other optional fields keep the record's default when not given.
    r.file_field32 = f.f32 ? *f.f32 : static_cast<float>(s.elevation_m);
    if (f.f36) r.file_field36 = *f.f36;
    if (f.f37) r.file_field37 = *f.f37;
    if (f.f38) r.file_field38 = *f.f38;
    if (f.f39) r.file_field39 = *f.f39;
    if (f.f40) r.file_field40 = *f.f40;
    if (f.f42) r.file_field42 = *f.f42;
    if (f.f43) r.file_field43 = *f.f43;
    if (f.f46) r.file_field46 = *f.f46;
    if (f.f47) r.file_field47 = *f.f47;
    if (f.f68) r.file_field68 = *f.f68;
    if (f.f72) r.file_field72 = *f.f72;

    uint32_t key = st_key(s.network.c_str(), s.station.c_str(), s.component);
    // Copies the four key bytes as they are, whatever the declared type of the field; entry_key
    // reads them back the same way.
    std::memcpy(&r.channel, &key, sizeof key);
    return e;
}

// Stops at the first NUL or at the width, whichever comes first, so a field filled to its last
// byte is not read past its end.
std::string field_text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Keeps a listing line in its columns of text whatever bytes the file holds. A blank is escaped
// too, so "A B" becomes A\x20B and cannot be taken for two columns.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch > ' ' && ch <= '~') {
            out += static_cast<char>(ch);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", ch);
            out += buf;
        }
    }
    return out;
}

// to_chars without a precision gives the fewest digits that read back as the same value, for the
// type given: a float of 0.1 prints as 0.1, not as the longer digits of its double.
template <typename T>
std::string shortest(T value) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, ptr) : std::string("?");
}

// Computes the key again from the names in the record, for comparison with the stored one. The
// names are copied first because st_key gets C strings and a five-letter station name has no
// terminator in its field.
uint32_t names_key(const station_rec& r) {
    std::string network = field_text(r.id.network, 4);
    std::string station = field_text(r.id.station, 5);
    return st_key(network.c_str(), station.c_str(), r.id.component);
}

std::string hex_key(uint32_t key) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", key);
    return buf;
}

// Temporary file beside path; removed unless released.
class temporary_file {
public:
    explicit temporary_file(const std::string& path) {
        std::filesystem::path target(path);
        std::filesystem::path dir = target.parent_path();
        // The temporary file lies in the directory of the target, because rename and link work
        // only within one file system. For out/STATION.@@@ the pattern is out/.STATION.@@@.XXXXXX.
        std::string pattern =
            (dir.empty() ? std::string(".") : dir.string()) + "/." + target.filename().string() + ".XXXXXX";
        // mkstemp replaces the X's in place, so it needs a writable, terminated array; name_ holds
        // the real name afterwards.
        name_.assign(pattern.begin(), pattern.end());
        name_.push_back('\0');
        fd_ = mkstemp(name_.data());
        if (fd_ < 0) throw build_error(path + ": cannot create a temporary file: " + std::strerror(errno));
        // umask can only be read by setting it, so it is set and put back at once. mkstemp creates
        // the file readable by its owner alone; with a mask of 022 the file gets mode 0644, as an
        // ordinarily created one would. The mask belongs to the whole process, so another thread
        // creating a file in between would see 0.
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, 0666 & ~mask) != 0) fail(path);
    }
    ~temporary_file() {
        if (fd_ >= 0) close(fd_);
        // After a successful rename the old name is gone and release must have been called. After
        // a hard link it has not been, and the temporary name is removed here while the data stays
        // under the target name.
        if (!released_) unlink(name_.data());
    }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;

    void write_all(const void* data, size_t size, const std::string& path) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            // write may take fewer bytes than asked for, so the loop goes on from where it
            // stopped. A call interrupted by a signal is simply repeated.
            ssize_t n = ::write(fd_, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(path);
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
    // Must be called after the last write and before the file gets its final name: fsync and close
    // can still report a failed write, and the target is untouched until then.
    void finish(const std::string& path) {
        if (fsync(fd_) != 0 || close(fd_) != 0) {
            fd_ = -1;
            fail(path);
        }
        // Tells the destructor that the descriptor is closed; closing the number again could hit
        // another file opened since.
        fd_ = -1;
    }
    const char* name() const { return name_.data(); }
    void release() { released_ = true; }

private:
    [[noreturn]] void fail(const std::string& path) {
        throw build_error(path + ": cannot write: " + std::strerror(errno));
    }
    std::vector<char> name_;
    int fd_ = -1;
    bool released_ = false;
};

[[noreturn]] void already_exists(const std::string& path) {
    throw build_error(path + " already exists (use --force to replace it)");
}

}  // namespace

// memcpy reads the bytes as an unsigned number without regard to the field's type, so keys compare
// as unsigned when sorting and checking.
uint32_t entry_key(const station_file_entry& entry) {
    uint32_t key;
    std::memcpy(&key, &entry.record.channel, sizeof key);
    return key;
}

// The first line that is not blank decides: a bar means FDSN text, and a header such as
// #Network|Station|... counts as well. Without a bar, or with no text at all, it is a station
// list.
input_format detect_format(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r\v\f") == std::string::npos) continue;
        return line.find('|') != std::string::npos ? input_format::fdsn : input_format::csv;
    }
    return input_format::csv;
}

// Checks the stations, refuses duplicates and returns the entries ready to write: sorted by key,
// with run positions set. An empty input gives an empty result; write_station_file is what refuses
// that.
std::vector<station_file_entry> build_entries(const std::vector<station_input>& stations) {
    // The pointers refer to elements of the caller's vector, which is not changed here, and serve
    // to name the first source of a duplicate.
    std::map<std::tuple<std::string, std::string, char>, const station_input*> seen;
    std::vector<station_file_entry> entries;
    entries.reserve(stations.size());
    for (const station_input& s : stations) {
        check_station(s);
        auto [it, added] = seen.try_emplace({s.network, s.station, s.component}, &s);
        if (!added)
            throw build_error(s.source + ": " + s.network + " " + s.station + " component " + s.component +
                              " is already given at " + it->second->source);
        entries.push_back(make_entry(s));
    }
    // Different stations can have the same key. The stable sort leaves those in input order, so
    // their run positions follow the input.
    std::stable_sort(entries.begin(), entries.end(), [](const station_file_entry& a, const station_file_entry& b) {
        return entry_key(a) < entry_key(b);
    });
    int position = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Counts up within a run of equal keys and starts again at 0 with a new key: keys 5, 5, 5,
        // 9 get positions 0, 1, 2, 0.
        position = i > 0 && entry_key(entries[i]) == entry_key(entries[i - 1]) ? position + 1 : 0;
        // The position is stored in one signed byte, 0 to 127, which allows 128 entries for a key.
        if (position > std::numeric_limits<int8_t>::max())
            throw build_error("more than 128 stations share the key " + hex_key(entry_key(entries[i])));
        entries[i].record.run_position = static_cast<char>(position);
    }
    return entries;
}

// The data is written in full under a temporary name and only then appears at path, so a failed
// write leaves an existing file as it was. With replace, rename puts the new file in place of the
// old in one step; without it, a hard link is tried first.
void write_station_file(const std::string& path, const std::vector<station_file_entry>& entries, bool replace) {
    if (entries.empty()) throw build_error(path + ": no stations to write");
    std::error_code ec;
    if (!replace && std::filesystem::exists(path, ec)) already_exists(path);

    temporary_file temp(path);
    temp.write_all(entries.data(), entries.size() * sizeof(station_file_entry), path);
    temp.finish(path);
    if (replace) {
        if (std::rename(temp.name(), path.c_str()) != 0)
            throw build_error(path + ": cannot replace: " + std::strerror(errno));
        temp.release();
        return;
    }
    // A hard link will not replace a file that appeared meanwhile.
    if (link(temp.name(), path.c_str()) == 0) return;
    // Some file systems have no hard links. If the link failed for another reason than an existing
    // target, the target is looked for once more and then rename is used, which would replace a
    // file without asking.
    if (errno == EEXIST) already_exists(path);
    if (std::filesystem::exists(path, ec)) already_exists(path);
    if (std::rename(temp.name(), path.c_str()) != 0)
        throw build_error(path + ": cannot write: " + std::strerror(errno));
    temp.release();
}

// Runs the whole build and returns the number of entries written. The test for an existing output
// comes first, so the user learns of it before any input is parsed; write_station_file tests again
// when it writes.
size_t build_station_file(const build_options& options, std::vector<std::string>* shared) {
    std::error_code ec;
    if (!options.replace && std::filesystem::exists(options.output, ec)) already_exists(options.output);
    std::string text = read_text(options.input, "station input");
    input_format format = options.format == input_format::automatic ? detect_format(text) : options.format;

    std::vector<station_input> stations;
    if (format == input_format::fdsn) {
        stations = parse_fdsn_text(text, options.input, options.selection);
    } else {
        const fdsn_selection& sel = options.selection;
        // A selection would have no effect on a station list, so it is refused instead of being
        // ignored in silence.
        if (!sel.channel.empty() || sel.location || !sel.at.empty())
            throw build_error(options.input +
                              ": --channel, --location and --at choose channels of FDSN station text, "
                              "not of a station list");
        try {
            stations = from_station_list(platform::parse_station_list(text, options.input), options.input);
        } catch (const std::runtime_error& e) {
            // Passes the list parser's errors on as build_error, the type that the command's main
            // catches.
            throw build_error(e.what());
        }
    }
    if (stations.empty()) throw build_error(options.input + ": no stations");
    std::vector<station_file_entry> entries = build_entries(stations);
    write_station_file(options.output, entries, options.replace);
    // Filled only after the file has been written, and only if the caller wants it. These lines
    // are warnings and do not change the result.
    if (shared != nullptr) *shared = shared_keys(entries);
    return entries.size();
}

// Compares neighbours only, so the entries must be sorted by key. Gives one line for each key held
// by more than one entry, naming them all.
std::vector<std::string> shared_keys(const std::vector<station_file_entry>& entries) {
    std::vector<std::string> lines;
    for (size_t first = 0; first < entries.size();) {
        uint32_t key = entry_key(entries[first]);
        size_t end = first + 1;
        while (end < entries.size() && entry_key(entries[end]) == key) ++end;
        if (end - first > 1) {
            std::string line;
            for (size_t i = first; i < end; ++i) {
                const station_rec& r = entries[i].record;
                // The first name has nothing before it, the last has " and ", those between a
                // comma: three stations give "a, b and c", two give "a and b".
                line += i == first ? "" : i + 1 == end ? " and " : ", ";
                line += printable(field_text(r.id.network, 4)) + " " + printable(field_text(r.id.station, 5)) + " " +
                        printable(std::string(1, r.id.component));
            }
            lines.push_back(line + " share the key " + hex_key(key));
        }
        first = end;
    }
    return lines;
}

// Throws if the bytes cannot be divided into entries with station tags. Order, run positions and
// keys are left to check_entries, so that a file with such faults can still be listed. An empty
// file gives no entries.
std::vector<station_file_entry> read_station_file(const std::string& path) {
    std::string bytes = read_text(path, "station file");
    if (bytes.size() % sizeof(station_file_entry) != 0)
        throw build_error(path + ": " + std::to_string(bytes.size()) + " bytes is not a whole number of " +
                          std::to_string(sizeof(station_file_entry)) + "-byte entries");
    std::vector<station_file_entry> entries(bytes.size() / sizeof(station_file_entry));
    if (!entries.empty()) std::memcpy(entries.data(), bytes.data(), bytes.size());
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].tag.record_id != station_rec_id)
            throw build_error(path + ": entry " + std::to_string(i) + " (byte " +
                              std::to_string(i * sizeof(station_file_entry)) + ") has the tag of record " +
                              std::to_string(entries[i].tag.record_id) + ", not of a station record");
    return entries;
}

// Collects all faults instead of stopping at the first; an empty result means none were found. One
// entry can give several lines.
std::vector<std::string> check_entries(const std::vector<station_file_entry>& entries) {
    std::vector<std::string> problems;
    int expected_position = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const station_file_entry& e = entries[i];
        std::string at = "entry " + std::to_string(i) + ": ";
        uint32_t key = entry_key(e);
        if (e.tag.sync != 'S' || e.tag.machine != '6' || e.tag.record_length != 76 || e.tag.data_length != 0)
            problems.push_back(at + "the tag is not that of a 76-byte station record without data");
        // Only a smaller key is a fault, since equal keys in a row form a run.
        if (i > 0 && key < entry_key(entries[i - 1]))
            problems.push_back(at + "key " + hex_key(key) + " is below the key " + hex_key(entry_key(entries[i - 1])) +
                               " of the entry before it");
        // Worked out from the keys alone, not from the stored positions, so one wrong position is
        // reported once: stored 0, 5, 2 within a run gives a fault for the 5 only.
        expected_position = i > 0 && key == entry_key(entries[i - 1]) ? expected_position + 1 : 0;
        // Whether plain char is signed depends on the platform; the cast makes the printed number
        // the same everywhere.
        int position = static_cast<int8_t>(e.record.run_position);
        if (position != expected_position)
            problems.push_back(at + "run position " + std::to_string(position) + ", expected " +
                               std::to_string(expected_position));
        uint32_t own = names_key(e.record);
        if (own != key)
            problems.push_back(at + "key " + hex_key(key) + " is not the key " + hex_key(own) + " of its names");
    }
    return problems;
}

// One listing line: key, run position, names, position and gain, then the carried fields as
// key=value. Without all_fields, only fields that differ from the record's defaults are added.
std::string format_entry(const station_file_entry& entry, bool all_fields) {
    // Built once, at the first call, from the same defaults that make_entry starts with, so a
    // field that the build left alone is not listed.
    static const station_rec defaults = [] {
        station_rec r;
        std::memset(&r, 0, sizeof r);
        fill_record_defaults(station_rec_id, &r);
        return r;
    }();
    const station_rec& r = entry.record;
    char head[128];
    std::snprintf(head, sizeof head, "%s %3d  %-4s %-5s %s  ", hex_key(entry_key(entry)).c_str(),
                  static_cast<int>(static_cast<int8_t>(r.run_position)), printable(field_text(r.id.network, 4)).c_str(),
                  printable(field_text(r.id.station, 5)).c_str(), printable(std::string(1, r.id.component)).c_str());
    std::string line = head;
    char numbers[96];
    std::snprintf(numbers, sizeof numbers, "%-11s %-12s gain=%s", shortest(r.latitude).c_str(),
                  shortest(r.longitude).c_str(), shortest(r.gain).c_str());
    line += numbers;

    auto add = [&](const char* key, bool differs, const std::string& value) {
        if (all_fields || differs) line += std::string(" ") + key + "=" + value;
    };
    auto chr = [](char c) { return printable(std::string(1, c)); };
    add("spare", r.id.spare != defaults.id.spare, std::to_string(r.id.spare));
    add("f12", r.file_field12 != defaults.file_field12, std::to_string(r.file_field12));
    add("f14", r.file_field14 != defaults.file_field14, std::to_string(r.file_field14));
    // The float fields are compared by their bytes, because a NaN is unequal even to itself and
    // would otherwise be listed as changed when it equals the default.
    add("f32", std::memcmp(&r.file_field32, &defaults.file_field32, 4) != 0, shortest(r.file_field32));
    add("f36", r.file_field36 != defaults.file_field36, chr(r.file_field36));
    add("f37", r.file_field37 != defaults.file_field37, std::to_string(r.file_field37));
    add("f38", r.file_field38 != defaults.file_field38, chr(r.file_field38));
    add("f39", r.file_field39 != defaults.file_field39, chr(r.file_field39));
    add("f40", r.file_field40 != defaults.file_field40, std::to_string(r.file_field40));
    add("f42", r.file_field42 != defaults.file_field42, chr(r.file_field42));
    add("f43", r.file_field43 != defaults.file_field43, chr(r.file_field43));
    add("f46", r.file_field46 != defaults.file_field46, chr(r.file_field46));
    add("f47", r.file_field47 != defaults.file_field47, std::to_string(r.file_field47));
    add("f68", std::memcmp(&r.file_field68, &defaults.file_field68, 4) != 0, shortest(r.file_field68));
    add("f72", std::memcmp(&r.file_field72, &defaults.file_field72, 4) != 0, shortest(r.file_field72));
    add("created", r.created != defaults.created, std::to_string(r.created));
    return line;
}

}  // namespace stationfile
