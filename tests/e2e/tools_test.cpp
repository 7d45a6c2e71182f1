// Whole runs of the programs beside QUAKREC: the file reader on a session's
// event file, on damaged and torn copies of it and on the index, the export of
// torn files, the station-file builder on the demo list and on faulty lists,
// and the QuakeML export of two recorders' day.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "eventfile_reader.h"
#include "recording/event_writer.h"
#include "session_run.h"

namespace {

using testing_support::file_exists;
using testing_support::find_program;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::write_file;

// An empty part counts as found in any text, so callers pass text that is not empty.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each search starts one character after the last hit, not after its end, so overlapping hits
// count separately: "aa" is found twice in "aaa". The callers use long literal parts, where this
// makes no difference.
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One session's event file, recorded once for all the reader's tests.
class EventFileTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Receives the reason when no event file comes back. An empty string is the sign of
        // failure, and the assertion below prints this text with it.
        std::string failure;
        event_file = new std::string(e2e::record_one_earthquake(failure));
        ASSERT_FALSE(event_file->empty()) << failure;
    }
    static void TearDownTestSuite() {
        // Setting the pointer to null after the delete lets the check in SetUp stop a later test
        // from using a freed string.
        delete event_file;
        event_file = nullptr;
    }
    // A fatal failure here keeps GoogleTest from running the test body, so no test goes on to
    // index into an event file that was not recorded.
    void SetUp() override {
        ASSERT_NE(event_file, nullptr);
        ASSERT_FALSE(event_file->empty());
    }

    // Writes the bytes under a fixed name in the test's own directory and runs the reader there,
    // so its messages name the bare EVENT.WVM. Each call overwrites the file of the call before,
    // which lets one test go through many damaged copies. The options are a copy of the caller's,
    // and the file name goes after them.
    testing_support::run_result read_tool(const std::string& contents, std::vector<std::string> options = {}) {
        write_file(dir.file("EVENT.WVM"), contents);
        options.push_back("EVENT.WVM");
        return run_program(QUAKREC_READ_TOOL, options, dir.path());
    }

    // Made in SetUpTestSuite and deleted in TearDownTestSuite, and shared by the tests between.
    // Tests must take a copy before they damage it, or the tests after them would start from a
    // broken file.
    static std::string* event_file;
    // GoogleTest builds a new fixture object for each test, so no test sees the files another one
    // wrote.
    testing_support::scratch_directory dir;
};

std::string* EventFileTool::event_file = nullptr;

TEST_F(EventFileTool, ReadPrintsEveryRecordOfTheFileInOrder) {
    // The same bytes are parsed inside the test too, and the offsets, ids and counts of that
    // result are what the program's printout is held against.
    qkfile::read_result file =
        qkfile::read_bytes(std::span(reinterpret_cast<const uint8_t*>(event_file->data()), event_file->size()));
    ASSERT_TRUE(file.ok());
    auto r = read_tool(*event_file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string& out = r.out;
    // Looking backwards from position 0 can match only at position 0, so this checks how the
    // printout starts, not merely that the line occurs somewhere.
    EXPECT_EQ(out.rfind("@0 tag 'S' '6' record 28 (recorder_rec), length 24, data 0\n", 0), 0u) << out.substr(0, 200);
    EXPECT_TRUE(has(out, "    kind                       'e' (event)\n"));
    // Every record has its tag line, at its own offset, in file order.
    size_t at = 0;
    int data_records = 0;
    for (const auto& record : file.records) {
        std::ostringstream line;
        // The line stops at the opening bracket, so the id is compared whole: "record 2 (" does
        // not match "record 28 (".
        line << "@" << record.offset << " tag 'S' '6' record " << record.id() << " (";
        size_t found = out.find(line.str(), at);
        ASSERT_NE(found, std::string::npos) << line.str();
        // The next search begins past this hit. A record printed before its predecessor is
        // therefore not found, which is how the loop checks the order.
        at = found + 1;
        if (record.id() == mux_data_rec_id) ++data_records;
    }
    // The loop above would pass over extra lines between the expected ones. Comparing the totals
    // catches a data record printed twice.
    EXPECT_EQ(count_of(out, " record 6 (mux_data_rec)"), data_records);
    EXPECT_EQ(count_of(out, " record 14 (location_rec)"), 1);
    // The leading line break pins the count to the start of its line, so that "12 records" cannot
    // pass inside "112 records".
    EXPECT_TRUE(has(out, "\n" + std::to_string(file.records.size()) + " records, " +
                             std::to_string(event_file->size()) + " bytes, structure sound\n"));

    // With -q the summary line is the whole output, hence the comparison for equality instead of a
    // search.
    auto quiet = read_tool(*event_file, {"-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, std::to_string(file.records.size()) + " records, " + std::to_string(event_file->size()) +
                             " bytes, structure sound\n");
}

TEST_F(EventFileTool, ReadReportsTheOffsetOfTheDamagedRecord) {
    qkfile::read_result file =
        qkfile::read_bytes(std::span(reinterpret_cast<const uint8_t*>(event_file->data()), event_file->size()));
    ASSERT_TRUE(file.ok());
    // The third data record: where it starts and where its samples begin.
    size_t data_index = 0;
    // seen goes up only at data records, because && skips the increment for others. The break
    // comes before the loop's own increment and leaves data_index at the third one; with fewer
    // than three it ends at the record count, which the next assertion catches.
    for (int seen = 0; data_index < file.records.size(); ++data_index)
        if (file.records[data_index].id() == mux_data_rec_id && ++seen == 3) break;
    ASSERT_LT(data_index, file.records.size());
    const size_t offset = file.records[data_index].offset;
    // A record is a tag of 12 bytes, then its structure, then its samples, so this is the first
    // sample byte.
    const size_t samples = offset + 12 + sizeof(mux_data_rec);

    // The sync letter is the first byte of the tag, so changing the byte at the record's offset is
    // enough to spoil it.
    std::string bad_sync = *event_file;
    bad_sync[offset] = 'A';
    // The three faults sit at different depths of one record: 1000 bytes into its samples, 5 bytes
    // into its tag, and on its first byte. The expected offset is the start of the record in all
    // of them, not the place where the bytes run out.
    struct damage_case {
        const char* name;
        std::string contents;
        std::string fault;
    } cases[] = {
        {"cut in the samples", event_file->substr(0, samples + 1000),
         "file ends inside the data of the mux_data_rec (1000 of 8192 bytes)"},
        {"cut in the tag", event_file->substr(0, offset + 5), "file ends inside a tag (5 of 12 bytes)"},
        {"bad sync", bad_sync, "tag sync is 'A', not 'S'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_tool(c.contents);
        EXPECT_EQ(r.status, 1);
        // Equality with the whole error output also shows that one fault gives one line and no
        // follow-up messages.
        EXPECT_EQ(r.err, "quakrec-read: EVENT.WVM: fault at offset " + std::to_string(offset) + ": " + c.fault + "\n");
        // The sound records before it are still printed.
        EXPECT_TRUE(has(r.out, std::to_string(data_index) + " records before the fault\n")) << r.out;
    }

    // A file that cannot be opened ends with status 2, while a file that was read and found
    // damaged ends with 1. Scripts can tell the two apart, so keep them distinct.
    auto missing = run_program(QUAKREC_READ_TOOL, {"NOFILE.WVM"}, dir.path());
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(has(missing.err, "NOFILE.WVM")) << missing.err;
}

// A recorded file as its records, to be damaged and put together again.
class record_pieces {
public:
    // The bytes are kept next to their parsed records, and both come from the same string, so an
    // offset from file_ can be used directly in bytes_. Nothing here asserts that the parse
    // succeeded; a test whose positions depend on it checks file().ok() itself.
    explicit record_pieces(const std::string& bytes)
        : bytes_(bytes),
          file_(qkfile::read_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {}
    const qkfile::read_result& file() const { return file_; }
    size_t count() const { return file_.records.size(); }
    // Any index from count() on gives the end of the file. This lets piece() ask for the record
    // after the last one, and moved() name the end as a target.
    size_t offset(size_t i) const { return i < count() ? file_.records[i].offset : bytes_.size(); }
    // A piece reaches from one record's offset to the next one's and so takes in tag, structure
    // and samples. The header's recorder_rec has 12 bytes of tag and 24 of structure, so piece(0)
    // is bytes 0 to 35 and record 1 starts at 36.
    std::string piece(size_t i) const { return bytes_.substr(offset(i), offset(i + 1) - offset(i)); }
    // Indexes of every record of a type; of picks, of one kind.
    std::vector<size_t> of(int id, int16_t pick_kind = 0) const {
        std::vector<size_t> found;
        for (size_t i = 0; i < count(); ++i) {
            const auto pick = file_.records[i].pick();
            // Records other than picks give no pick, so for them the id alone decides. For picks
            // the kind must match as well, which means that asking for pick_rec_id with the
            // default finds just picks of kind 0.
            if (file_.records[i].id() == id && (!pick || pick->kind == pick_kind)) found.push_back(i);
        }
        return found;
    }
    // The records in the given order, and where record `watched` lands.
    std::string in_order(const std::vector<size_t>& order, size_t watched, size_t& landed) const {
        std::string out;
        for (size_t i : order) {
            // The size before the append is the offset the record gets in the new file. If the
            // watched record is not in the order, landed keeps its old value.
            if (i == watched) landed = out.size();
            out += piece(i);
        }
        return out;
    }
    // Every record, with `moved` taken out and put back in before `before`
    // (count() for the end).
    std::string moved(size_t moved, size_t before, size_t& landed) const {
        std::vector<size_t> order;
        // The loop runs one step past the last record so that a target of count() is met too. With
        // five records, moving 3 before 1 gives the order 0, 3, 1, 2, 4.
        for (size_t i = 0; i <= count(); ++i) {
            // This test has to come before the one below, so that the moved record goes in front
            // of record `before` and not behind it.
            if (i == before) order.push_back(moved);
            if (i != moved && i < count()) order.push_back(i);
        }
        return in_order(order, moved, landed);
    }
    // The file with a field of record i set.
    template <typename T>
    std::string with(size_t i, size_t field_offset, T value) const {
        std::string out = bytes_;
        // The structure follows its tag directly, and the bytes are copied because a field inside
        // a string need not be aligned for its type. As many bytes as T has are written, so
        // callers name the field's exact type: an int in place of an int16_t would spill into the
        // next field.
        std::memcpy(out.data() + offset(i) + sizeof(record_tag) + field_offset, &value, sizeof value);
        return out;
    }

private:
    std::string bytes_;
    qkfile::read_result file_;
};

TEST_F(EventFileTool, ReadReportsEveryFaultOfLayoutAndContentWithItsOffset) {
    const record_pieces p(*event_file);
    ASSERT_TRUE(p.file().ok());
    // The groups are told apart by type and, for picks, by kind: 50 is an arrival and 2 a coda
    // duration. The cases below take their records from these lists by position.
    const std::vector<size_t> data = p.of(mux_data_rec_id), arrivals = p.of(pick_rec_id, 50),
                              durations = p.of(pick_rec_id, 2), locations = p.of(location_rec_id),
                              triggers = p.of(channel_trigger_rec_id);
    // The cases index as far as data[2], arrivals[1] and durations[0], so the recording must hold
    // at least that many.
    ASSERT_GE(data.size(), 3u);
    ASSERT_GE(arrivals.size(), 2u);
    ASSERT_GE(durations.size(), 1u);
    ASSERT_EQ(locations.size(), 1u);
    const size_t location = locations[0];
    const pick_rec first_arrival = *p.file().records[arrivals[0]].pick();
    const pick_rec second_arrival = *p.file().records[arrivals[1]].pick();
    // If both arrivals had the same time, swapping them would break no order and the case below
    // would expect a fault that is not there.
    ASSERT_LT(first_arrival.time, second_arrival.time);
    const int32_t event_id = p.file().records[0].recorder()->event_id;
    // Formats a number the way the expected message shows it, so that the times can come from the
    // recording instead of being written into the test.
    auto printed = [](const char* format, double value) {
        char text[32];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };

    struct fault_case {
        std::string name;
        std::string contents;
        size_t offset;
        std::string fault;
    };
    std::vector<fault_case> cases;
    size_t at = 0;
    // The last data record goes between the first and second arrival. It is itself the one out of
    // place, so the fault is expected where it landed.
    std::string contents = p.moved(data.back(), arrivals[1], at);
    cases.push_back({"data record after the picks", contents, at, "mux_data_rec after the arrival picks"});
    // The second arrival goes in front of the first, but the fault shows at the first, which now
    // follows a later time. Both picks take 60 bytes, 12 of tag and 48 of structure, so the first
    // arrival ends up exactly at the second one's old offset.
    contents = p.moved(arrivals[1], arrivals[0], at);
    cases.push_back({"arrivals out of time order", contents, p.offset(arrivals[1]),
                     "arrival at " + printed("%.3f", first_arrival.time) + " is earlier than the arrival before it (" +
                         printed("%.3f", second_arrival.time) + ")"});
    // Moving the first arrival up to the location puts it behind the coda durations, and the fault
    // is expected at its new place.
    contents = p.moved(arrivals[0], location, at);
    cases.push_back({"arrival after the coda durations", contents, at, "arrival pick after the coda durations"});
    cases.push_back({"pick of an unknown kind", p.with<int16_t>(arrivals[1], offsetof(pick_rec, kind), 7),
                     p.offset(arrivals[1]), "pick kind 7 is neither 50 (arrival) nor 2 (coda duration)"});
    cases.push_back({"empty file", "", 0, "empty file"});
    // Nothing is torn here: the cut falls exactly between two records. The offset of the fault is
    // then the size of the file.
    cases.push_back({"header only", event_file->substr(0, p.offset(data[0])), p.offset(data[0]),
                     "the file ends before its first data record"});
    cases.push_back({"location counting another number of arrivals",
                     p.with<int16_t>(location, offsetof(location_rec, arrivals68),
                                     static_cast<int16_t>(arrivals.size() + 1)),
                     p.offset(location),
                     "location counts " + std::to_string(arrivals.size() + 1) + " arrivals, the file holds " +
                         std::to_string(arrivals.size()) + " arrival picks"});
    // Zero is a wrong count for certain, because at least one coda duration was asserted above.
    cases.push_back({"location counting another number of coda durations",
                     p.with<int16_t>(location, offsetof(location_rec, durations82), 0), p.offset(location),
                     "location counts 0 coda durations, the file holds " + std::to_string(durations.size())});
    cases.push_back({"location of another event",
                     p.with<int32_t>(location, offsetof(location_rec, event_id), event_id + 1), p.offset(location),
                     "location of event " + std::to_string(event_id + 1) + " in the file of event " +
                         std::to_string(event_id)});
    // The added copy is a valid location of the same event with the right counts, so its being the
    // second is all that is wrong. It starts where the old file ended.
    contents = *event_file + p.piece(location);
    cases.push_back({"a second location", contents, event_file->size(), "a second location_rec"});
    {
        std::string shifted = *event_file;
        // All data records from the third on move by the same 100 s. They still join up with each
        // other, which leaves one gap, between the second and the third.
        for (size_t i = 2; i < data.size(); ++i) {
            const size_t field = p.offset(data[i]) + sizeof(record_tag) + offsetof(mux_data_rec, start_time);
            double start;
            // The time is copied out, changed and copied back, since its place in the string may
            // not be aligned for a double.
            std::memcpy(&start, shifted.data() + field, sizeof start);
            start += 100.0;
            std::memcpy(shifted.data() + field, &start, sizeof start);
        }
        cases.push_back({"100 s between two data records", shifted, p.offset(data[2]),
                         "data record begins 100 s after the end of the one before"});
    }
    {
        // The second record gets the first one's start time, so the two overlap by the whole
        // length of the first: its samples per channel divided by its rate. For example, 512
        // samples at 100 a second would be 5.12 s.
        const mux_data_rec first = *p.file().records[data[0]].mux_data();
        cases.push_back({"data records overlapping",
                         p.with<double>(data[1], offsetof(mux_data_rec, start_time), first.start_time),
                         p.offset(data[1]),
                         "data record begins " +
                             printed("%.6g", first.samples_per_channel / static_cast<double>(first.rate)) +
                             " s before the end of the one before"});
    }
    cases.push_back({"samples of another type", p.with<char>(data[1], offsetof(mux_data_rec, sample_type), 'f'),
                     p.offset(data[1]), "sample type 'f', not 's'"});
    cases.push_back({"no sampling rate", p.with<float>(data[1], offsetof(mux_data_rec, rate), 0.0f),
                     p.offset(data[1]), "sampling rate 0 is not a positive number"});
    cases.push_back({"no start time", p.with<double>(data[1], offsetof(mux_data_rec, start_time), -2147472000.0),
                     p.offset(data[1]), "data record without a start time"});
    // The digitizer record lands at offset 0. The message is about what stands in the place of the
    // recorder_rec, so the fault belongs to that offset.
    contents = p.moved(1, 0, at);
    cases.push_back({"digitizer record first", contents, 0, "digitizer_rec where the header's recorder_rec belongs"});
    // The trigger is put before record 4, a station record. The trigger is accepted, and the fault
    // falls on that station, pushed back by the length of the trigger's piece; this is why the
    // expected offset is a sum and not `at`.
    contents = p.moved(triggers[0], 4, at);
    cases.push_back({"channel trigger among the stations", contents, p.offset(4) + p.piece(triggers[0]).size(),
                     "station_rec after the channel trigger records"});
    // Here the moved record is at fault itself, as it comes after the first data record has closed
    // the header.
    contents = p.moved(1, data[1], at);
    cases.push_back({"header record among the data", contents, at, "digitizer_rec after the header"});
    cases.push_back({"unknown file kind", p.with<char>(0, offsetof(recorder_rec, kind), 'q'), 0,
                     "file kind 'q' is none of 'e' (event), 'c' (calibration), 'f' (free run)"});
    cases.push_back({"channel trigger of an unknown state",
                     p.with<int16_t>(triggers[0], offsetof(channel_trigger_rec, state), 7), p.offset(triggers[0]),
                     "channel trigger state 7 is none of 0 (idle), 1 (triggered), 2 (declared the event)"});
    {
        pick_rec stray = *p.file().records[durations[0]].pick();
        // Five bytes take in the terminating zero, so nothing of the old station name is left
        // behind it. The rest of the pick stays as recorded, and the case is about a channel that
        // has no arrival.
        std::memcpy(stray.id.station, "NONE", 5);
        cases.push_back({"coda duration without its arrival",
                         p.with<pick_rec>(durations[0], 0, stray), p.offset(durations[0]),
                         "coda duration of " + std::string(stray.id.network, strnlen(stray.id.network, 4)) +
                             " NONE " + std::string(1, stray.id.component) +
                             " without an arrival pick of its channel"});
    }
    {
        // The record is built by hand with a tag that gives its structure length and no samples.
        // It is slipped in just before the first data record, so its tag begins at that record's
        // old offset.
        record_tag tag{'S', '6', band_levels_rec_id, 264, 0};
        qkfile::band_levels_rec levels{};
        levels.channel_count = 8;
        levels.band_count = 16;
        std::string band(reinterpret_cast<const char*>(&tag), sizeof tag);
        band.append(reinterpret_cast<const char*>(&levels), sizeof levels);
        cases.push_back({"band record in an event file",
                         event_file->substr(0, p.offset(data[0])) + band + event_file->substr(p.offset(data[0])),
                         p.offset(data[0]), "band_levels_rec does not belong in an event file"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_tool(c.contents);
        EXPECT_EQ(r.status, 1);
        // The expected text is searched for without its line end, so a message may go on after it.
        EXPECT_TRUE(has(r.err, "quakrec-read: EVENT.WVM: fault at offset " + std::to_string(c.offset) + ": " + c.fault))
            << r.err;
        // The summary must not call the structure sound after a fault, whatever was printed before
        // it.
        EXPECT_FALSE(has(r.out, "structure sound")) << r.out;
    }
}

// Files cut by a kill: the tools read them up to the last whole record.
TEST_F(EventFileTool, ToolsReadAndExportATornFileUpToItsLastWholeRecord) {
    const record_pieces p(*event_file);
    const std::vector<size_t> data = p.of(mux_data_rec_id), arrivals = p.of(pick_rec_id, 50);
    ASSERT_GE(data.size(), 3u);
    ASSERT_GE(arrivals.size(), 2u);
    // The length is taken from the tag of the record to be cut, so the message fits whatever block
    // size the session recorded.
    const std::string data_bytes = std::to_string(p.file().records[data[2]].tag.data_length);
    // A cut is given as a record and the number of its bytes that stay. The 12 tag bytes come off
    // first: 40 left in a station record are 28 of its structure, 20 left in a pick are 8, and 12
    // + 32 + 1000 left in a data record are 1000 of its samples.
    struct cut_case {
        const char* name;
        size_t record;  // the first record the cut leaves out
        size_t left;    // bytes of it left
        std::string fault;
        bool samples;   // the part left holds samples
    } cases[] = {
        {"inside the header", 6, 40, "file ends inside the station_rec (28 of 76 bytes)", false},
        {"after the header", data[0], 0, "the file ends before its first data record", false},
        {"inside a data record", data[2], 12 + 32 + 1000,
         "file ends inside the data of the mux_data_rec (1000 of " + data_bytes + " bytes)", true},
        {"inside the picks", arrivals[1], 20, "file ends inside the pick_rec (8 of 48 bytes)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t cut = p.offset(c.record);
        const std::string torn = event_file->substr(0, cut + c.left);
        auto read = read_tool(torn);
        EXPECT_EQ(read.status, 1);
        // The offset named is the start of the torn record, up to which the file can be used, and
        // not the end of the bytes that are left.
        EXPECT_EQ(read.err, "quakrec-read: EVENT.WVM: fault at offset " + std::to_string(cut) + ": " + c.fault + "\n");
        // Records count from 0, so the index of the first one missing is also the number of whole
        // ones before it.
        EXPECT_TRUE(has(read.out, "\n" + std::to_string(c.record) + " records")) << read.out;
        // The last whole record must still be printed. Each case leaves at least one record whole,
        // so the index stays at 0 or above.
        EXPECT_TRUE(has(read.out, "@" + std::to_string(p.offset(c.record - 1)) + " tag 'S' '6' "));

#ifdef QUAKREC_EXPORT_TOOL
        // The export reports the same cut as the reader, at the same offset, but as a warning: it
        // ends with status 0 and writes what it could read.
        const std::string warning =
            "quakrec-export: warning: EVENT.WVM: cut at byte offset " + std::to_string(cut) + ": " + c.fault +
            "; read up to there\n";
        // Every case writes to the same event.xml, and -f lets the later ones replace it.
        auto quakeml = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "EVENT.WVM", "-o", "event.xml", "-f"}, dir.path());
        EXPECT_EQ(quakeml.status, 0) << quakeml.err;
        EXPECT_TRUE(has(quakeml.err, warning)) << quakeml.err;
        const std::string xml = read_file(dir.file("event.xml"));
        // The cut at the second arrival leaves one pick whole. The other cuts come before the
        // first pick and leave none.
        EXPECT_EQ(count_of(xml, "<pick publicID"), c.record == arrivals[1] ? 1 : 0);
        // Cuts that leave no samples are not tried with the two commands below, which export
        // waveforms.
        if (!c.samples) continue;
        for (const char* command : {"mseed", "plot"}) {
            auto exported = run_program(QUAKREC_EXPORT_TOOL, {command, "EVENT.WVM", "-o", "out", "-f"}, dir.path());
            EXPECT_EQ(exported.status, 0) << command << ": " << exported.err;
            EXPECT_TRUE(has(exported.err, warning)) << command << ": " << exported.err;
        }
#endif
    }
}

#ifdef QUAKREC_EXPORT_TOOL
TEST_F(EventFileTool, ExportOfADirectorySkipsWhatItCannotReadAndExportsTheRest) {
    const record_pieces p(*event_file);
    const int32_t event_id = p.file().records[0].recorder()->event_id;
    // The offset belongs to the third data record, so the cut file keeps its header and two whole
    // data records.
    const size_t cut = p.offset(p.of(mux_data_rec_id)[2]);
    std::filesystem::create_directory(dir.file("day"));
    write_file(dir.file("day/91031500.WVM"), *event_file);
    // The next event of the day, cut by a kill inside a data record.
    write_file(dir.file("day/91031501.WVM"),
               p.with<int32_t>(0, offsetof(recorder_rec, event_id), event_id + 1).substr(0, cut + 100));
    // Cut before its first whole record: nothing to read.
    write_file(dir.file("day/91031502.WVM"), "");
    // Twenty bytes are the 12 of the tag and 8 of the 24 of the recorder_rec. The file is not
    // empty, but it holds no whole record either.
    write_file(dir.file("day/91031503.WVM"), event_file->substr(0, 20));
    auto r = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "--all", "day", "-o", "day.xml"}, dir.path());
    // Skipping two of the four files does not make the run fail. The skipped ones are named in the
    // error output, and the sound file and the cut one make up the 2 events.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote day.xml: 2 events\n");
    EXPECT_TRUE(has(r.err, "quakrec-export: skipped day/91031502.WVM: fault at offset 0: empty file\n")) << r.err;
    EXPECT_TRUE(has(r.err, "quakrec-export: skipped day/91031503.WVM: fault at offset 0: file ends inside the "
                           "recorder_rec (8 of 24 bytes)\n"))
        << r.err;
    EXPECT_TRUE(has(r.err, "quakrec-export: warning: 91031501.WVM: cut at byte offset " + std::to_string(cut) + ": "))
        << r.err;
    EXPECT_EQ(count_of(read_file(dir.file("day.xml")), "<event publicID"), 2);
}
#endif

TEST_F(EventFileTool, ReadRefusesWhatIsNoRegularFileAndReadsRecordByRecord) {
    // Both paths can be named on a command line but are no files of a fixed length; /dev/zero
    // would deliver bytes without end. The refusal has to come before any reading, so no output is
    // expected and the status is 2.
    struct refusal_case {
        const char* path;
        const char* what;
    } refusals[] = {{".", "a directory"}, {"/dev/zero", "a character device"}};
    for (const auto& c : refusals) {
        auto r = run_program(QUAKREC_READ_TOOL, {c.path}, dir.path());
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.err,
                  "quakrec-read: cannot read " + std::string(c.path) + ": not a regular file (" + c.what + ")\n");
        EXPECT_EQ(r.out, "");
    }
#ifdef QUAKREC_EXPORT_TOOL
    auto exported = run_program(QUAKREC_EXPORT_TOOL, {"mseed", ".", "-o", "out"}, dir.path());
    // The export refuses the directory with status 1, where the reader uses 2.
    EXPECT_EQ(exported.status, 1);
    EXPECT_EQ(exported.err, "quakrec-export: cannot read .: not a regular file (a directory)\n");
#endif

    // A data record that claims 2 GB of samples, 100 bytes before the end.
    const record_pieces p(*event_file);
    const size_t data = p.of(mux_data_rec_id)[0];
    // Keeps 12 bytes of tag, 32 of structure and 100 of samples. The fields that claim far more
    // are written over below.
    std::string huge = event_file->substr(0, p.offset(data) + 12 + 32 + 100);
    // Writes as many bytes as the value's type has, so the calls spell out int32_t and int16_t to
    // match the fields.
    auto put = [&huge](size_t at, auto value) { std::memcpy(huge.data() + at, &value, sizeof value); };
    const size_t record = p.offset(data) + sizeof(record_tag);
    // 1024 channels of 1048575 samples of 2 bytes are 2147481600 bytes, just under the int32_t
    // limit of 2147483647. One more sample per channel would make 2147483648 and overflow.
    put(p.offset(data) + offsetof(record_tag, data_length), int32_t{1024 * 1048575 * 2});
    // Channel and sample counts are set to agree with the length in the tag. The record is then
    // consistent in itself, and the bytes missing from the file are its fault.
    put(record + offsetof(mux_data_rec, channel_count), int16_t{1024});
    put(record + offsetof(mux_data_rec, samples_per_channel), int32_t{1048575});
    auto r = read_tool(huge, {"-q"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quakrec-read: EVENT.WVM: fault at offset " + std::to_string(p.offset(data)) +
                         ": file ends inside the data of the mux_data_rec (100 of 2147481600 bytes)\n");
}

TEST(ReadTool, PrintsAndChecksTheIndexOfTheDaysFiles) {
    testing_support::scratch_directory dir;
    // Day, month, year, then the high and low digit of the last file number. Digits above 9 are
    // letters, so 1 and 10 print as "1A". With the ten reserved bytes the record takes 20.
    const index_rec index{15, 3, 91, 1, 10, {}};
    const std::string bytes(reinterpret_cast<const char*>(&index), sizeof index);
    write_file(dir.file("INDEX.@@@"), bytes);
    auto r = run_program(QUAKREC_READ_TOOL, {"INDEX.@@@"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "@0 index of the day's files, 20 bytes\n"
              "    day                        15\n"
              "    month                      3\n"
              "    year                       91 (1991)\n"
              "    seq_high                   1\n"
              "    seq_low                    10\n"
              "    last_file_number           \"1A\"\n"
              "    reserved                   00 00 00 00 00 00 00 00 00 00\n"
              "index, 20 bytes, structure sound\n");

    index_rec new_day = index;
    // A low digit of -1 stands for a day without a file, and it is accepted as sound.
    new_day.seq_high = 0;
    new_day.seq_low = -1;
    index_rec bad_month = index;
    bad_month.month = 13;
    index_rec bad_digit = index;
    // The highest digit allowed is 35, so 36 is the first value past the range.
    bad_digit.seq_low = 36;
    struct index_case {
        const char* name;
        std::string contents;
        std::string fault;  // empty: sound
    } cases[] = {
        {"a day without a file yet", std::string(reinterpret_cast<const char*>(&new_day), sizeof new_day), ""},
        {"month 13", std::string(reinterpret_cast<const char*>(&bad_month), sizeof bad_month),
         "fault at offset 2: month 13 is not 1 to 12"},
        {"digit 36", std::string(reinterpret_cast<const char*>(&bad_digit), sizeof bad_digit),
         "fault at offset 8: low sequence digit 36 is not -1 to 35"},
        {"cut short", bytes.substr(0, 19), "fault at offset 0: file ends inside the index (19 of 20 bytes)"},
        {"bytes after it", bytes + "xy", "fault at offset 20: 2 bytes after the 20 of the index"},
    };
    // The fault offsets point at the field: with two bytes to each, the month is at 2 and the low
    // digit at 8. An index cut short is reported at 0, and surplus bytes at 20, where they begin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.file("INDEX.@@@"), c.contents);
        auto checked = run_program(QUAKREC_READ_TOOL, {"INDEX.@@@"}, dir.path());
        if (c.fault.empty()) {
            EXPECT_EQ(checked.status, 0) << checked.err;
            // This line fits the one sound case in the table. Another sound index with a file
            // number would need its own expectation.
            EXPECT_TRUE(has(checked.out, "    last_file_number           none yet\n")) << checked.out;
        } else {
            EXPECT_EQ(checked.status, 1);
            EXPECT_EQ(checked.err, "quakrec-read: INDEX.@@@: " + c.fault + "\n");
        }
    }
}

// Station files ---------------------------------------------------------------

std::string demo_list() { return read_file(std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/stations.csv"); }

TEST(StationTool, BuildsAndListsTheDemoList) {
    testing_support::scratch_directory dir;
    write_file(dir.file("stations.csv"), demo_list());
    auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "stations.csv"}, dir.path());
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(built.out, "16 entries written to ST.@@@\n");
    // A station file is its entries and nothing else, 88 bytes each, so 16 of them make 1408
    // bytes.
    EXPECT_EQ(testing_support::read_bytes(dir.file("ST.@@@")).size(), 16u * 88u);

    auto listed = run_program(QUAKREC_STATIONS_TOOL, {"list", "ST.@@@"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    // Every station of the list comes back with its position.
    std::istringstream lines(demo_list());
    std::string line;
    int stations = 0;
    while (std::getline(lines, line)) {
        // Comments and blank lines are no entries, and the tool's count of 16 leaves them out too.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream words(line);
        for (std::string f; std::getline(words, f, ',');) fields.push_back(f);
        // The pattern below uses the first five fields, so a shorter line must stop the test
        // before they are read.
        ASSERT_GE(fields.size(), 5u) << line;
        // The columns may be padded, hence one or more spaces between fields. The space at the end
        // closes the last one, so that a listed -118.3649 does not pass for -118.36.
        std::regex entry(fields[0] + " +" + fields[1] + " +" + fields[2] + " +" + fields[3] + " +" + fields[4] + " ");
        EXPECT_TRUE(std::regex_search(listed.out, entry)) << line << "\n" << listed.out;
        ++stations;
    }
    // Without this count the loop would also pass on a list it found no stations in.
    EXPECT_EQ(stations, 16);

    // An existing station file is not replaced without --force.
    write_file(dir.file("other.csv"), "OBSV,ALDR,Z,33.7159,-118.3649,766,1.0\n");
    // The other list is valid but has a single entry, so if the refused build had written
    // anything, the comparison with these bytes would show it.
    const std::string before = read_file(dir.file("ST.@@@"));
    auto again = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "other.csv"}, dir.path());
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(has(again.err, "ST.@@@ already exists")) << again.err;
    EXPECT_EQ(read_file(dir.file("ST.@@@")), before);

    // A damaged station file is reported, not listed as sound.
    write_file(dir.file("CUT.@@@"), before.substr(0, 100));
    auto cut = run_program(QUAKREC_STATIONS_TOOL, {"list", "CUT.@@@"}, dir.path());
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(has(cut.err, "CUT.@@@")) << cut.err;
}

TEST(StationTool, BuildWarnsOfStationsThatShareAKey) {
    testing_support::scratch_directory dir;
    // YUP and YUH2 add up to one key, and so do KEL, KEL0 and KEL00 (a '0' adds nothing).
    write_file(dir.file("stations.csv"),
               "OBSV,YUP,Z,1.0,2.0,0,1.0\nOBSV,KEL0,Z,3.0,4.0,0,1.0\nOBSV,ALDR,Z,5.0,6.0,0,1.0\n"
               "OBSV,YUH2,Z,7.0,8.0,0,1.0\nOBSV,KEL,Z,9.0,10.0,0,1.0\nOBSV,KEL00,Z,11.0,12.0,0,1.0\n");
    auto built = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "stations.csv"}, dir.path());
    // A shared key is worth a warning but does not stop the build; all six entries are written, as
    // the size check at the end confirms.
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(built.out, "6 entries written to ST.@@@\n");
    // The pattern must match the whole error output, so exactly these two lines are allowed and
    // ALDR must not appear. The KEL group is expected first although YUP comes first in the list,
    // and inside a group the stations keep the order of the list. The key itself is left open
    // except for its eight hexadecimal digits.
    EXPECT_TRUE(std::regex_match(built.err, std::regex("quakrec-stations: warning: OBSV KEL0 Z, OBSV KEL Z and OBSV "
                                                       "KEL00 Z share the key 0x[0-9A-F]{8}\n"
                                                       "quakrec-stations: warning: OBSV YUP Z and OBSV YUH2 Z share "
                                                       "the key 0x[0-9A-F]{8}\n")))
        << built.err;
    EXPECT_EQ(testing_support::read_bytes(dir.file("ST.@@@")).size(), 6u * 88u);
}

TEST(StationTool, BadListIsRefusedNamingItsLineAndNothingIsWritten) {
    std::string demo = demo_list();
    std::string last_entry = demo.substr(demo.rfind('\n', demo.size() - 2) + 1);
    struct bad_list_case {
        const char* name;
        std::string list;
        std::string message;
    } cases[] = {
        {"latitude not a number", "# header\nOBSV,ALDR,Z,33.7,-118.3,766,1.0\nOBSV,BRCK,Z,north,-118.0,196,1.0\n",
         "station list bad.csv, line 3: the latitude \"north\" is not a number"},
        {"fields missing", "OBSV,ALDR,Z,33.7,-118.3\n", "station list bad.csv, line 1: expected network,station,"},
        {"latitude out of range", "OBSV,ALDR,Z,95.7,-118.3,766,1.0\n",
         "station list bad.csv, line 1: the latitude 95.7 is outside -90..90"},
        {"station twice", demo + last_entry, "station list bad.csv, line 19: OBSV PINE Z is already listed on line 18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that a station file left by one case can neither block
        // the build of the next nor be taken for its output.
        testing_support::scratch_directory dir;
        write_file(dir.file("bad.csv"), c.list);
        auto r = run_program(QUAKREC_STATIONS_TOOL, {"build", "-o", "ST.@@@", "bad.csv"}, dir.path());
        EXPECT_EQ(r.status, 1);
        // Searched for as a part, because the message about missing fields is given here only up
        // to its first few field names.
        EXPECT_TRUE(has(r.err, "quakrec-stations: " + c.message)) << r.err;
        EXPECT_FALSE(file_exists(dir.file("ST.@@@")));
    }
}

#ifdef QUAKREC_EXPORT_TOOL

// Returns the first group of every match, in the order of the text, so a pattern needs brackets
// around the part wanted; without them the strings come back empty.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    // The iterators refer to the expression, so it has to be a named object that outlives the
    // loop.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The demo's day (two earthquakes, a calibration tone, a free run) recorded by
// two recorders, nodes M and N, locating with 5.8 km/s; the files of both in
// one directory make one QuakeML of the four earthquakes, valid against the
// official schema, whose residuals give back the RMS each location holds.
TEST(ExportTool, DayOfTwoRecordersGivesTheirEarthquakesWithTheLocatorsResiduals) {
    const std::string xmllint = find_program("xmllint");
    // The schema check is part of this test, so the whole test is skipped before the two sessions
    // are run if the validator is missing.
    if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
    const std::string demo = std::string(QUAKREC_SOURCE_DIR) + "/examples/demo/";
    // A replacement that finds nothing returns the text unchanged. If the demo's control file
    // words this setting differently, both sessions would run at another velocity and the residual
    // checks below would no longer fit.
    std::string control = std::regex_replace(read_file(demo + "QUAKREC.INP"), std::regex("HalfspaceVelocity = 6.5;"),
                                             "HalfspaceVelocity = 5.8;");
    e2e::session_setup setup;
    setup.scenario = read_file(demo + "scenario.txt");
    setup.keys = "700 CTRL_F\n760 CTRL_F\n";
    setup.control = control;
    e2e::session_run m(setup);
    // The node letter is the one thing that differs between the two runs; scenario, keys and
    // velocity stay the same, so both recorders see the same day.
    setup.control = std::regex_replace(control, std::regex("NetworkNodeId = M;"), "NetworkNodeId = N;");
    e2e::session_run n(setup);
    ASSERT_EQ(m.result().status, 0) << m.result().err;
    ASSERT_EQ(n.result().status, 0) << n.result().err;
    for (const auto& entry : std::filesystem::directory_iterator(n.path())) {
        const std::string name = entry.path().filename().string();
        // Takes over the files ending in WVN and CLN and leaves everything else behind. The node
        // letter at the end keeps them from clashing with the files of M, on which copy_file would
        // throw.
        if (std::regex_match(name, std::regex(".*\\.(WV|CL)N"))) std::filesystem::copy_file(entry.path(), m.file(name));
    }

    // The velocity must be the one the sessions located with, 5.8, because the export works out
    // the residuals anew from it.
    auto exported = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "--all", ".", "-o", "day.xml", "--velocity", "5.8"},
                                m.path());
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Two earthquakes recorded by two nodes are four events. The other recordings in the directory
    // add none.
    EXPECT_EQ(exported.out, "wrote day.xml: 4 events\n");
    EXPECT_TRUE(has(exported.err, "skipped ./91031502.WVM: a free-run recording, not an event\n")) << exported.err;
    EXPECT_TRUE(has(exported.err, "skipped ./91031502.WVN: a free-run recording, not an event\n")) << exported.err;
    // The export warns when its residuals do not reproduce the stored RMS, so silence here is a
    // check of its own.
    EXPECT_FALSE(has(exported.err, "warning")) << exported.err;

    const std::string xml = read_file(m.file("day.xml"));
    // The expected order goes by event number first and by node second, so the two recordings of
    // one earthquake stand next to each other.
    EXPECT_EQ(matches(xml, "<event publicID=\"([^\"]*)\""),
              (std::vector<std::string>{"smi:local/quakrec/OBSV/M/910315000/event",
                                        "smi:local/quakrec/OBSV/N/910315000/event",
                                        "smi:local/quakrec/OBSV/M/910315001/event",
                                        "smi:local/quakrec/OBSV/N/910315001/event"}));
    // In this regular expression grammar a dot does not match a line break, so [\s\S] is used to
    // span lines. The lazy *? stops at the first closing tag; a greedy one would take all four
    // origins as one.
    const std::vector<std::string> origins = matches(xml, "(<origin [\\s\\S]*?</origin>)");
    ASSERT_EQ(origins.size(), 4u);
    for (const std::string& origin : origins) {
        double squares = 0.0;
        const std::vector<std::string> residuals = matches(origin, "<timeResidual>([^<]*)<");
        // The sign is lost in the square. Residuals of 0.03 and -0.04 add up to 0.0025, and half
        // of that has the root 0.0354, the RMS compared below.
        for (const std::string& r : residuals) squares += std::pow(std::stod(r), 2);
        ASSERT_GE(residuals.size(), 4u);
        // at(0) throws if the origin has no standard error, which fails the test instead of
        // reading past an empty list.
        const double rms = std::stod(matches(origin, "<standardError>([^<]*)<").at(0));
        // The tolerance is a small fixed part for the rounding of printed numbers plus a
        // thousandth of the value: for an RMS of 0.02 it is 0.00003.
        EXPECT_NEAR(std::sqrt(squares / static_cast<double>(residuals.size())), rms, 1e-5 + 1e-3 * rms);
    }
    // xmllint returns 0 only if the document is well formed and fits the schema; --noout keeps it
    // from printing the document again.
    auto valid = run_program(xmllint, {"--noout", "--schema", std::string(QUAKREC_STANDARDS) + "/QuakeML-1.2.xsd",
                                       "day.xml"}, m.path());
    EXPECT_EQ(valid.status, 0) << valid.err;

    // At the default velocity the residuals no longer fit, and the export says so.
    auto default_velocity = run_program(QUAKREC_EXPORT_TOOL, {"quakeml", "91031501.WVM", "-o", "one.xml"}, m.path());
    EXPECT_EQ(default_velocity.status, 0) << default_velocity.err;
    EXPECT_TRUE(has(default_velocity.err, "warning: 91031501.WVM: the residuals at 6.5 km/s give an RMS of "))
        << default_velocity.err;
}

#endif  // QUAKREC_EXPORT_TOOL

}  // namespace
