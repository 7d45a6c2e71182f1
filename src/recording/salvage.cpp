/*
 * Classifies each matching file by walking its records from byte 0 and acts on what stopped the
 * walk. Control runs from the name search through a callback for each file to the walk, which
 * moves on by the length each record's own header implies. The walk gives back two results that
 * must be read together: the bytes of whole records and the kind of ending. A tail cut off behind
 * whole records leads to truncation, no whole record to removal, and damage to a warning alone.
 */
#include "recording/salvage.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/time_utils.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"

namespace {

constexpr long tag_size = sizeof(record_tag);
constexpr size_t text_size = 160;

enum class ending { whole, cut, damaged };

// Whether every byte from `from` to the end of the file is zero.
bool zeros_to_end(FILE* file, long from) {
    // A failed seek or read answers false, so a tail that cannot be read never passes for zero
    // padding.
    if (std::fseek(file, from, SEEK_SET) != 0) return false;
    for (int c; (c = std::fgetc(file)) != EOF;)
        if (c != 0) return false;
    return std::ferror(file) == 0;
}

// The length of the whole record that starts at `at`, or 0 with what is
// there instead: a record cut short (its bytes agree with a record as far as
// they go) or damage.
long record_at(FILE* file, long at, long size, ending* end) {
    const long left = size - at;
    // Room for the tag and the one header whose contents are needed to find the record's length.
    unsigned char head[tag_size + sizeof(mux_data_rec)];
    const size_t got = static_cast<size_t>(std::min<long>(left, sizeof head));
    *end = ending::damaged;
    if (std::fseek(file, at, SEEK_SET) != 0 || std::fread(head, 1, got, file) != got) return 0;
    // A single remaining byte can only be held against the 'S', hence the test of got before
    // head[1].
    if (head[0] != 'S' || (got > 1 && head[1] != '6')) return 0;
    *end = ending::cut;
    if (left < tag_size) return 0;
    record_tag tag;
    std::memcpy(&tag, head, sizeof tag);
    const int32_t length = record_length(tag.record_id);
    *end = ending::damaged;
    // Refusing lengths of zero or less also keeps the walk moving forward.
    if (length <= 0 || tag.record_length != length) return 0;
    int64_t data = 0;
    if (tag.record_id == mux_data_rec_id) {
        *end = ending::cut;
        if (left < tag_size + length) return 0;
        mux_data_rec mux;
        std::memcpy(&mux, head + tag_size, sizeof mux);
        // Two bytes a sample, computed in 64 bits so that large counts cannot overflow: 3 channels
        // of 100 samples give 600.
        data = int64_t{mux.channel_count} * mux.samples_per_channel * 2;
        *end = ending::damaged;
        if (mux.channel_count < 0 || mux.samples_per_channel < 0 || tag.data_length != data) return 0;
    } else if (tag.data_length != 0) {
        return 0;
    }
    const int64_t total = tag_size + length + data;
    *end = ending::cut;
    if (total > left) return 0;
    *end = ending::whole;
    return static_cast<long>(total);
}

// The bytes of the leading whole records, and what follows them.
long whole_records(FILE* file, long size, ending* end) {
    long at = 0;
    *end = ending::whole;
    while (at < size) {
        const long length = record_at(file, at, size, end);
        if (length == 0) {
            // Zeros fail the 'S' test and come back as damage; when nothing else follows, they
            // count as a cut.
            if (*end == ending::damaged && zeros_to_end(file, at)) *end = ending::cut;
            return at;
        }
        at += length;
    }
    return at;
}

void salvage_file(const char* name, void*) {
    char text[text_size];
    errno = 0;
    FILE* file = dos_fopen(name, "r+b");
    if (file == nullptr) {
        std::snprintf(text, sizeof text, "WARNING: Cannot open %s to check it: %s\n", name, std::strerror(errno));
        l_warn(text);
        return;
    }
    // A size of -1 skips the walk and leaves the ending as damaged, so the file is not changed.
    long size = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1;
    ending end = ending::damaged;
    const long whole = size >= 0 ? whole_records(file, size, &end) : 0;
    text[0] = '\0';
    if (end == ending::damaged) {
        std::snprintf(text, sizeof text, "WARNING: %s is damaged at byte %ld and is left as it is.\n", name, whole);
    } else if (whole > 0 && whole < size) {
        errno = 0;
        if (dos_chsize(file, whole))
            std::snprintf(text, sizeof text, "WARNING: %s ended inside a record: cut from %ld to %ld bytes.\n", name,
                          size, whole);
        else
            std::snprintf(text, sizeof text, "WARNING: Cannot cut %s: %s\n", name, std::strerror(errno));
    }
    // Closed before the removal below, since some systems refuse to remove an open file.
    std::fclose(file);
    // An empty file comes here too: its walk ends at once with zero bytes and no damage.
    if (whole == 0 && end != ending::damaged) {
        errno = 0;
        if (dos_remove(name))
            std::snprintf(text, sizeof text, "WARNING: %s held no whole record (%ld bytes) and is removed.\n", name,
                          size);
        else
            std::snprintf(text, sizeof text, "WARNING: Cannot remove %s: %s\n", name, std::strerror(errno));
    }
    if (text[0] != '\0') l_warn(text);
}

}  // namespace

void f_salvage_day_files(const char* path_prefix, epoch_time t) {
    char pattern[96];
    const int n = u_date_stem(t, path_prefix, pattern);
    for (const char* names : {"??.WV?", "??.CL?"}) {
        // Each pattern is written at offset n, over the one before it, so the stem is built once.
        std::snprintf(pattern + n, sizeof pattern - static_cast<size_t>(n), "%s", names);
        dos_find_files(pattern, salvage_file, nullptr);
    }
}
