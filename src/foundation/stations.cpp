#include "foundation/stations.h"

#include <cstdio>
#include <cstring>

#include "acquisition/board.h"
#include "detection/trigger.h"
#include "foundation/errors.h"
#include "foundation/queues.h"
#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/dos/heap.h"

namespace {

constexpr const char* station_file_name = "STATION.@@@";
constexpr long station_file_entry = 88;  // record_tag + station_rec

q_queue table;
q_node* cursor;
char network_code[4];
int16_t authority_code;
FILE* station_file;
uint32_t entry_count;
double latitude_sum;
longitude_sum longitudes;
int16_t found_count;

// The sort key a station file entry carries in the bytes of channel and gain_code.
uint32_t file_key(const station_rec& record) {
    uint32_t key;
    std::memcpy(&key, &record.channel, sizeof key);
    return key;
}

// Reads entry i of the station file into record; its tag must name a station record.
void read_entry(uint32_t i, station_rec* record) {
    record_tag tag;
    auto offset = static_cast<uint32_t>(i * static_cast<uint32_t>(station_file_entry));
    if (std::fseek(station_file, static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(&tag, sizeof tag, 1, station_file) != 1 || tag.record_id != station_rec_id)
        e_error(133);
    if (std::fread(record, sizeof *record, 1, station_file) != 1) e_error(133);
}

// Binary search of the station file for key, leaving each probed entry in
// record. True with the index of an entry carrying the key.
bool st_search(uint32_t key, station_rec* record, uint32_t* found_at) {
    uint32_t lo = 0;
    uint32_t hi = entry_count - 1;  // an empty file probes far beyond its end and fails
    for (;;) {
        uint32_t mid = (lo + hi) / 2;
        read_entry(mid, record);
        uint32_t probed = file_key(*record);
        if (probed == key) {
            *found_at = mid;
            return true;
        }
        if (lo == hi) return false;
        if (key > probed)
            lo = lo == mid ? hi : mid;
        else
            hi = hi == mid ? lo : mid;
    }
}

bool same_station(const station_rec& record, const char* network, const char* station, char component) {
    return u_compare_field(record.id.network, network, 4) == 0 && u_compare_field(record.id.station, station, 5) == 0 &&
           record.id.component == component;
}

// Finds (network, station, component) in the station file: the search lands
// somewhere in the run of entries sharing the key, which is then scanned from
// its first entry up to the next run. True with the entry's record in place.
bool st_lookup(const char* network, const char* station, char component, station_rec* record) {
    uint32_t i;
    if (!st_search(st_key(network, station, component), record, &i)) return false;
    if (same_station(*record, network, station, component)) return true;
    uint32_t first = i - static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(record->run_position)));
    for (i = first; i < entry_count; ++i) {
        read_entry(i, record);
        if (i != first && record->run_position == 0) return false;
        if (same_station(*record, network, station, component)) return true;
    }
    return false;
}

void release_table() {
    void* entry;
    while (q_take_first(&table, &entry) != 0) heap_free(entry);
    q_init(&table);
    cursor = nullptr;
}

// Such a channel never gives an arrival, so that events may go without a
// location: a misspelt name must not pass unseen.
void warn_not_in_file(const station_entry& entry) {
    const station_id_rec& id = entry.record.id;
    char text[96];
    std::snprintf(text, sizeof text, "WARNING: Station %.4s %.5s %c of channel %d not found in STATION.@@@.\n",
                  id.network, id.station, id.component != '\0' ? id.component : '_', entry.record.channel);
    std::fputs(text, stdout);
    l_log_message(text);
}

void close_station_file() {
    if (station_file != nullptr) std::fclose(station_file);
    station_file = nullptr;
}

// A name field of a damaged file as it may be shown: up to its NUL, with '?'
// for every byte that is not printable, so that no control character reaches
// the screen or the log.
void printable_field(const char* field, int width, char* out) {
    int n = 0;
    for (; n < width && field[n] != '\0'; ++n) out[n] = field[n] >= ' ' && field[n] < 0x7F ? field[n] : '?';
    out[n] = '\0';
}

// Names the entry (by its names too when it holds them), says what is wrong
// with it and ends the run: the file cannot be searched.
[[noreturn]] void bad_station_entry(uint32_t index, const station_id_rec* id, const char* fault) {
    char names[24] = "";
    if (id != nullptr) {
        char network[5];
        char station[6];
        printable_field(id->network, 4, network);
        printable_field(id->station, 5, station);
        char component = id->component == '\0' ? '_' : id->component;
        if (component < ' ' || component >= 0x7F) component = '?';
        std::snprintf(names, sizeof names, " (%s %s %c)", network, station, component);
    }
    char text[192];
    std::snprintf(text, sizeof text, "Entry %u of STATION.@@@%s %s.\n", static_cast<unsigned>(index), names, fault);
    std::fputs(text, stdout);
    l_log_message(text);
    e_error(133);
}

// The search and the scan of a run rely on every entry being a station record
// of the key of its names, in ascending order of keys, with the positions in
// each run counted 0, 1, 2 ...; otherwise lookups miss without a word and the
// channels lose their positions, so the whole file is read once and the first
// bad entry stops the run.
void check_station_file(long length) {
    std::rewind(station_file);
    uint32_t previous_key = 0;
    int expected_position = 0;
    char fault[128];
    for (uint32_t i = 0; i < entry_count; ++i) {
        record_tag tag;
        station_rec record;
        if (std::fread(&tag, sizeof tag, 1, station_file) != 1 ||
            std::fread(&record, sizeof record, 1, station_file) != 1)
            e_error(133);
        if (tag.record_id != station_rec_id) {
            std::snprintf(fault, sizeof fault, "is not a station record (record identifier %d)", tag.record_id);
            bad_station_entry(i, &record.id, fault);
        }
        uint32_t key = file_key(record);
        if (i > 0 && key < previous_key) {
            std::snprintf(fault, sizeof fault,
                          "is out of order: its key 0x%08X is below the key 0x%08X of the entry before it",
                          static_cast<unsigned>(key), static_cast<unsigned>(previous_key));
            bad_station_entry(i, &record.id, fault);
        }
        expected_position = i > 0 && key == previous_key ? expected_position + 1 : 0;
        int position = static_cast<int8_t>(record.run_position);
        if (position != expected_position) {
            std::snprintf(fault, sizeof fault, "has run position %d where %d belongs", position, expected_position);
            bad_station_entry(i, &record.id, fault);
        }
        uint32_t own = st_key(record.id.network, record.id.station, record.id.component);
        if (key != own) {
            std::snprintf(fault, sizeof fault, "carries the key 0x%08X, not the key 0x%08X of its names",
                          static_cast<unsigned>(key), static_cast<unsigned>(own));
            bad_station_entry(i, &record.id, fault);
        }
        previous_key = key;
    }
    long cut = length % station_file_entry;
    if (cut == 0) return;
    unsigned char partial[station_file_entry] = {};
    if (std::fread(partial, 1, static_cast<size_t>(cut), station_file) != static_cast<size_t>(cut)) e_error(133);
    station_id_rec id;
    std::memcpy(&id, partial + sizeof(record_tag), sizeof id);
    std::snprintf(fault, sizeof fault, "is cut short: the file ends %ld bytes into it", cut);
    bad_station_entry(entry_count, cut >= static_cast<long>(sizeof(record_tag) + sizeof id) ? &id : nullptr, fault);
}

}  // namespace

uint32_t st_key(const char* network, const char* station, char component) {
    static const int network_shift[4] = {25, 16, 23, 18};
    static const int station_shift[5] = {12, 0, 5, 7, 2};
    uint32_t key = 0;
    for (int i = 0; i < 4 && network[i] != '\0'; ++i)
        key += static_cast<uint32_t>((static_cast<signed char>(network[i]) - '0') & 0x7F) << network_shift[i];
    for (int i = 0; i < 5 && station[i] != '\0'; ++i)
        key += static_cast<uint32_t>((static_cast<signed char>(station[i]) - '0') & 0x7F) << station_shift[i];
    key += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(component))) << 10;
    return key;
}

void st_init() {
    release_table();
    close_station_file();
    authority_code = 101;
    latitude_sum = 0.0;
    longitudes = {0.0, 0.0};
    found_count = 0;
    std::memcpy(network_code, "OBSV", 4);
    station_file = dos_fopen(station_file_name, "rb");
    if (station_file == nullptr) e_error(133);
    long length = -1;
    if (std::fseek(station_file, 0, SEEK_END) == 0) length = std::ftell(station_file);
    if (length < 0) e_error(133);
    entry_count = static_cast<uint32_t>(length / station_file_entry);
    check_station_file(length);
}

station_entry* st_add_station(const char* name, char component, int16_t channel) {
    auto* entry = static_cast<station_entry*>(heap_alloc(sizeof(station_entry)));
    if (entry == nullptr) e_error(134);
    fill_record_tag(station_rec_id, &entry->tag);
    station_rec& record = entry->record;
    int16_t gain = dt_channel_gain(channel);

    char network[5] = {};
    std::memcpy(network, network_code, 4);
    if (!st_lookup(network, name, component, &record)) {
        // The probes left other stations' bytes here; none may stay behind a name.
        std::memset(&record, 0, sizeof record);
        fill_record_defaults(station_rec_id, &record);
        u_copy_field(record.id.network, network_code, 4);
        u_copy_field(record.id.station, name, 5);
        record.id.component = component;
        record.file_field43 = 't';
        record.file_field46 = 'n';
        record.created = u_now_field();
        record.gain = gain;
        entry->in_station_file = 0;
    } else {
        record.gain = record.gain * gain;
        entry->in_station_file = 1;
        latitude_sum += record.latitude;
        hs_add_longitude(&longitudes, record.longitude);
        ++found_count;
    }
    record.channel = channel;
    record.gain_code = gain;
    record.run_position = dt_sample_kind();
    record.kind_d = dt_digitizer_kind();

    double codes = static_cast<double>(static_cast<uint32_t>(dt_code_count()));
    double zero = static_cast<double>(static_cast<uint16_t>(dt_zero_offset()));
    record.full_scale_counts = static_cast<float>(codes - zero);
    float volts_per_gain = static_cast<float>(dt_input_span()) / record.gain;
    record.mv_per_count = static_cast<float>((volts_per_gain * 1000.0) / (record.full_scale_counts * 2.0));

    q_save_link(&table, entry);
    return entry;
}

station_entry* st_find_by_channel(int16_t channel) {
    for (q_node* node = table.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<station_entry*>(node->value);
        if (entry->record.channel == channel) return entry;
    }
    return nullptr;
}

station_entry* st_first() {
    cursor = table.first;
    return cursor != nullptr ? static_cast<station_entry*>(cursor->value) : nullptr;
}

station_entry* st_next() {
    if (cursor != nullptr) cursor = cursor->next;
    return cursor != nullptr ? static_cast<station_entry*>(cursor->value) : nullptr;
}

int st_list_line(int16_t channel, char* out) {
    station_entry* entry = st_find_by_channel(channel);
    if (entry == nullptr) return 0;
    return std::sprintf(out, "%3d %-4.4s", channel, entry->record.id.station);
}

const char* st_network_code() { return network_code; }

void st_set_network_name(const char* name) {
    int i = 0;
    for (; i < 4 && name[i] != '\0'; ++i) network_code[i] = name[i];
    for (; i < 4; ++i) network_code[i] = '\0';
    t_set_network(network_code);
}

int16_t st_authority_code() { return authority_code; }

void st_set_authority_code(int16_t code) { authority_code = code; }

void st_prepare_geometry() {
    for (q_node* node = table.first; node != nullptr; node = node->next) {
        auto* entry = static_cast<station_entry*>(node->value);
        if (entry->in_station_file != 1) warn_not_in_file(*entry);
    }
    if (found_count != 0) {
        latitude_sum = latitude_sum / found_count;
        geo_pair origin = hs_geographic_to_geocentric(latitude_sum, -hs_mean_longitude(longitudes));
        network_origin reference{origin.first, origin.second};
        for (q_node* node = table.first; node != nullptr; node = node->next) {
            auto* entry = static_cast<station_entry*>(node->value);
            if (entry->in_station_file != 1) continue;
            entry->reference = reference;
            geo_pair xy = hs_latlon_to_xy(entry->record.latitude, -entry->record.longitude, reference);
            entry->plane_x = xy.first;
            entry->plane_y = xy.second;
            entry->plane_x2 = entry->plane_x * entry->plane_x;
            entry->plane_y2 = entry->plane_y * entry->plane_y;
        }
    }
    close_station_file();
}
