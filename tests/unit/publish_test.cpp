// The publish point: every consumer gets what the cycle published, in order,
// on a thread of its own; one that falls behind loses buffers and is told how
// many, without holding up the cycle (unless the run is paced fast); faults
// and notes reach the screen and the log only through the cycle.
#include "outputs/publish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/settings/settings.h"
#include "test_support.h"

namespace {

using testing_support::read_file;

constexpr uint16_t channels = 2;
constexpr uint32_t per_channel = 4;

outputs::recording_facts small_facts() {
    outputs::recording_facts f;
    f.channels = channels;
    f.samples_per_channel = per_channel;
    f.rate = 100.0;
    f.zero_offset = 2048;
    f.streams = {{"XX", "ABC", "", "EHZ"}, {"XX", "DEF", "", "EHZ"}};
    return f;
}

// What a consumer saw, in order: "begin", "buffer N FIRST-CODE", "file ...",
// "lost N", "end". Read only after stop(), which joins its thread.
struct journal {
    std::vector<std::string> entries;
};

class recording_consumer : public outputs::consumer {
public:
    recording_consumer(journal& j, bool buffers) : journal_(j), buffers_(buffers) {}
    const char* name() const override { return "recorder"; }
    bool wants_buffers() const override { return buffers_; }
    size_t ring_bytes() const override { return ring != 0 ? ring : consumer::ring_bytes(); }
    void begin(const outputs::recording_facts& f) override {
        journal_.entries.push_back("begin " + std::to_string(f.channels) + " " + f.streams[1].text());
    }
    void buffer(const outputs::buffer_view& v) override {
        if (hold != nullptr) {
            holding = true;
            while (hold->load()) std::this_thread::yield();
        }
        journal_.entries.push_back("buffer " + std::to_string(v.number) + " " + std::to_string(v.channel(1)[0]));
    }
    void file(const outputs::file_notice& n) override {
        const char* stage = n.stage == outputs::file_stage::opened ? "opened " : "closed ";
        journal_.entries.push_back(std::string("file ") + stage + n.kind + " " + n.name + " " +
                                   std::to_string(n.event_id) + " " + std::to_string(n.arrivals) +
                                   (n.located ? " located" : ""));
    }
    void lost(uint64_t buffers) override { journal_.entries.push_back("lost " + std::to_string(buffers)); }
    void end() override { journal_.entries.push_back("end"); }

    std::atomic<bool>* hold = nullptr;  // while set, the first buffer waits
    std::atomic<bool> holding{false};
    size_t ring = 0;  // bytes of its ring; 0: as any consumer

private:
    journal& journal_;
    bool buffers_;
};

class Publish : public ::testing::Test {
protected:
    void SetUp() override { testing_support::use_data_clock(669040496.0); }

    // A buffer whose channel c holds the codes base + c * 100 + i.
    void publish(int base) {
        std::vector<int16_t> codes(channels * per_channel);
        for (uint16_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < per_channel; ++i)
                codes[c * per_channel + i] = static_cast<int16_t>(base + c * 100 + static_cast<int>(i));
        data_buffer b{};
        b.data = codes.data();
        b.sample_count = channels * per_channel;
        b.header.start_time = 669040496.0 + base * 0.04;
        outputs::publish_buffer(b);
    }

    testing_support::scratch_directory dir;
};

TEST_F(Publish, EveryConsumerGetsWhatWasPublishedInOrder) {
    journal all, files_only;
    outputs::add_consumer(std::make_unique<recording_consumer>(all, true));
    outputs::add_consumer(std::make_unique<recording_consumer>(files_only, false));
    outputs::start_with(small_facts(), false);
    ASSERT_TRUE(outputs::active());
    publish(1);
    outputs::publish_file_opened('e', "C:91031500.WVM", 910315000, 669040497.0, 5);
    publish(2);
    location_entry latest{};
    outputs::publish_file_closed(7, &latest);
    outputs::stop();
    EXPECT_FALSE(outputs::active());
    const std::vector<std::string> expected_files = {
        "begin 2 XX.DEF..EHZ",
        "file opened e C:91031500.WVM 910315000 5",
        "file closed e C:91031500.WVM 910315000 7 located",
        "end",
    };
    EXPECT_EQ(files_only.entries, expected_files);
    const std::vector<std::string> expected_all = {
        "begin 2 XX.DEF..EHZ",
        "buffer 0 101",
        "file opened e C:91031500.WVM 910315000 5",
        "buffer 1 102",
        "file closed e C:91031500.WVM 910315000 7 located",
        "end",
    };
    EXPECT_EQ(all.entries, expected_all);
    // Nothing is published once the outputs have stopped.
    publish(3);
}

// The notice of a file names it on the host, absolutely, with the drive's
// directory in place of its letter.
TEST_F(Publish, FileNoticesCarryTheHostPath) {
    struct path_consumer : outputs::consumer {
        std::string* path;
        explicit path_consumer(std::string* p) : path(p) {}
        const char* name() const override { return "paths"; }
        bool wants_buffers() const override { return false; }
        void begin(const outputs::recording_facts&) override {}
        void file(const outputs::file_notice& n) override { *path = n.path; }
    };
    std::string path;
    platform::settings().drives.directory['D' - 'A'] = "data";
    outputs::add_consumer(std::make_unique<path_consumer>(&path));
    outputs::start_with(small_facts(), false);
    outputs::publish_file_opened('f', "D:\\SUB\\91031501.WVM", 910315001, 669040497.0, 0);
    outputs::stop();
    EXPECT_EQ(path, dir.path() + "/data/SUB/91031501.WVM");
}

TEST_F(Publish, AConsumerThatFallsBehindLosesBuffersAndIsToldHowMany) {
    journal slow;
    std::atomic<bool> hold{true};
    auto consumer = std::make_unique<recording_consumer>(slow, true);
    consumer->hold = &hold;
    recording_consumer* watched = consumer.get();
    outputs::add_consumer(std::move(consumer));
    outputs::start_with(small_facts(), false);
    publish(0);
    while (!watched->holding.load()) std::this_thread::yield();
    constexpr int published = 600;  // more than any ring holds
    for (int i = 1; i < published; ++i) publish(i);
    hold = false;
    outputs::stop();

    int received = 0;
    uint64_t lost = 0;
    int last_number = -1;
    for (const std::string& e : slow.entries) {
        if (e.rfind("buffer ", 0) == 0) {
            const int number = std::stoi(e.substr(7));
            EXPECT_GT(number, last_number);
            last_number = number;
            ++received;
        }
        if (e.rfind("lost ", 0) == 0) lost += std::stoull(e.substr(5));
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(received + static_cast<int>(lost), published);
    // The buffers that came through are the first ones: the ring was full.
    EXPECT_EQ(last_number, received - 1);
    EXPECT_EQ(slow.entries.back(), "end");
}

// A consumer that asks for a smaller ring holds that many buffers, but never
// fewer than eight.
TEST_F(Publish, AConsumerGetsTheRingItAsksFor) {
    constexpr size_t buffer_bytes = channels * per_channel * sizeof(int16_t);
    for (const auto& [asked, held] : {std::pair<size_t, int>{32 * buffer_bytes, 32}, {3 * buffer_bytes, 8}}) {
        journal slow;
        std::atomic<bool> hold{true};
        auto consumer = std::make_unique<recording_consumer>(slow, true);
        consumer->hold = &hold;
        consumer->ring = asked;
        recording_consumer* watched = consumer.get();
        outputs::add_consumer(std::move(consumer));
        outputs::start_with(small_facts(), false);
        publish(0);
        while (!watched->holding.load()) std::this_thread::yield();
        for (int i = 1; i < 100; ++i) publish(i);
        hold = false;
        outputs::stop();
        const auto received = std::count_if(slow.entries.begin(), slow.entries.end(),
                                            [](const std::string& e) { return e.rfind("buffer ", 0) == 0; });
        EXPECT_EQ(received, held) << asked;
    }
}

// With pacing = fast there is no real time to keep up with: the cycle waits
// for room and nothing is lost.
TEST_F(Publish, WaitingForRoomLosesNothing) {
    journal slow;
    std::atomic<bool> hold{true};
    auto consumer = std::make_unique<recording_consumer>(slow, true);
    consumer->hold = &hold;
    outputs::add_consumer(std::move(consumer));
    outputs::start_with(small_facts(), true);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold = false;
    });
    constexpr int published = 600;
    for (int i = 0; i < published; ++i) publish(i);
    outputs::stop();
    release.join();
    int received = 0;
    for (const std::string& e : slow.entries) {
        EXPECT_NE(e.rfind("lost ", 0), 0u) << e;
        if (e.rfind("buffer ", 0) == 0) ++received;
    }
    EXPECT_EQ(received, published);
}

// A consumer's fault is a warning on the screen and in the log, a note goes
// to the log only, and the consumer goes on.
TEST_F(Publish, ReportsReachTheScreenAndTheLogThroughTheCycle) {
    struct faulty : outputs::consumer {
        int* after_fault;
        explicit faulty(int* a) : after_fault(a) {}
        const char* name() const override { return "faulty"; }
        void begin(const outputs::recording_facts&) override {
            outputs::report(outputs::report_kind::note, name(), "started\n");
        }
        void buffer(const outputs::buffer_view& v) override {
            if (v.number == 0) throw std::runtime_error("cannot write X: No space left on device");
            ++*after_fault;
        }
    };
    int after_fault = 0;
    outputs::add_consumer(std::make_unique<faulty>(&after_fault));
    outputs::start_with(small_facts(), false);
    publish(0);
    publish(1);
    testing::internal::CaptureStdout();
    outputs::stop();
    outputs::deliver_reports();
    const std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ(after_fault, 1);
    EXPECT_EQ(screen, "WARNING: faulty: cannot write X: No space left on device\n");
    const std::string log = read_file(dir.file("910315.LOG"));
    EXPECT_NE(log.find("***\nfaulty: started\n"), std::string::npos) << log;
    EXPECT_NE(log.find("***\nWARNING: faulty: cannot write X: No space left on device\n"), std::string::npos) << log;
}

}  // namespace
