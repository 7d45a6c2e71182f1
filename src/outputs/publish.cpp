/*
 * Carries buffers and file notices from the recorder's thread to the consumers, each through a
 * ring with one writer and one reader. start_with() turns the registered consumers into rings and
 * threads; the publish functions claim a slot, fill it and commit it; run_consumer takes the slots
 * in order and hands them on; stop() sends an end item through the same rings and waits for the
 * threads. Reports travel the other way, through a queue under a mutex that the cycle empties. The
 * counters `published` and `consumed` decide who may touch a slot, so a slot must be filled before
 * commit() and left alone after it.
 */
#include "outputs/publish.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "acquisition/board.h"
#include "foundation/stations.h"
#include "location/locator.h"
#include "location/log_file.h"
#include "platform/dos/dos.h"
#include "platform/settings/settings.h"

namespace outputs {

namespace {

// A ring holds about the bytes of samples its consumer asks for, within the
// slot counts below.
constexpr uint32_t fewest_slots = 8;
constexpr uint32_t most_slots = 256;
// A consumer that has not handed over everything by then is left behind at
// the end of the run, so that a hung one cannot keep the recorder from ending.
constexpr auto stop_limit = std::chrono::seconds(30);
// Further reports are counted instead of queued, which bounds the memory when nobody delivers.
constexpr size_t most_pending_reports = 256;

// The rings wait on futexes: the cycle's side never takes a lock, and a
// consumer can wait with a time limit.
void futex_wait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds limit) {
    // The kernel rejects a negative timeout, so a limit already past returns here.
    if (limit <= std::chrono::nanoseconds::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    // Split into whole seconds and the rest: 1500 ms gives 1 s and 500000000 ns.
    timespec timeout{static_cast<time_t>(seconds.count()), static_cast<long>((limit - seconds).count())};
    // Returns at once if the word no longer holds `seen`, so a change between the caller's load
    // and this call is not slept through. It may also wake for no reason; the result is ignored
    // because the callers loop and read the word again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

enum class item_kind : uint8_t { buffer, file, end };

// One item of a ring, reused in turn. Which fields count depends on `kind`; the others keep what
// an earlier item left in them. `lost_before` is set for every kind.
struct slot {
    item_kind kind = item_kind::end;
    uint64_t lost_before = 0;
    uint64_t number = 0;
    epoch_time start = 0.0;
    uint32_t samples_per_channel = 0;
    std::vector<int16_t> codes;
    file_notice file;
};

// One consumer's ring. Only the cycle moves `published`, only the consumer
// `consumed`; a slot belongs to the cycle until published, then to the
// consumer until consumed.
struct ring {
    std::unique_ptr<consumer> owner;
    std::vector<slot> slots;
    // Both counters run on freely and are reduced to a slot only by the remainder. Their
    // difference is the number of items waiting, and stays right when they wrap past 32 bits. The
    // slot index survives the wrap as well, because slot_count returns powers of two.
    std::atomic<uint32_t> published{0};
    std::atomic<uint32_t> consumed{0};
    // Set to 1 as the last act of the consumer's thread; stop() waits on it, and claim() stops
    // waiting for room once it is set.
    std::atomic<uint32_t> finished{0};
    uint64_t dropped_since_told = 0;  // the cycle's
    std::thread thread;
};

std::vector<std::unique_ptr<consumer>> registered;
std::vector<std::unique_ptr<ring>> rings;
// Written before the threads are started and not changed while they run, so they read it without a
// lock.
recording_facts current_facts;
bool running = false;
bool lossless = false;
// Stays true after stop(), so that reports made during the shutdown can still be delivered.
bool started = false;
uint64_t buffers_published = 0;
file_notice open_file;  // the file opened last
// Taken once at the start, so that relative host paths keep their meaning if the directory changes
// later.
std::filesystem::path working_directory;

struct report_entry {
    report_kind kind;
    std::string name;
    std::string text;
};
// Guards pending_reports and reports_dropped. `delivering` belongs to the delivering thread alone,
// which prints from it without the lock.
std::mutex report_mutex;
std::vector<report_entry> pending_reports;
std::vector<report_entry> delivering;
uint64_t reports_dropped = 0;

// Doubles from 8 while the next size still fits. With slots of 100000 bytes and a ring of 8388608,
// 83 are wanted: 8, 16, 32, 64, and 128 is too many, so 64. A consumer without buffers passes 0
// and gets 256. Very large slots still get 8, even if that exceeds the bytes asked for.
uint32_t slot_count(size_t slot_bytes, size_t ring_bytes) {
    const size_t wanted = slot_bytes != 0 ? ring_bytes / slot_bytes : most_slots;
    uint32_t count = fewest_slots;
    while (count < most_slots && count * 2 <= wanted) count *= 2;
    return count;
}

// The next free slot, or null when the ring is full and the run is paced in
// real time: the item is dropped for this consumer and counted.
slot* claim(ring& r, bool wait) {
    const uint32_t p = r.published.load(std::memory_order_relaxed);
    const auto size = static_cast<uint32_t>(r.slots.size());
    using std::chrono::steady_clock;
    const auto deadline = wait ? steady_clock::now() + stop_limit : steady_clock::time_point{};
    for (;;) {
        // Pairs with the release store in run_consumer: once the new count is seen, the consumer
        // has finished reading the slot that is about to be overwritten.
        const uint32_t c = r.consumed.load(std::memory_order_acquire);
        // With 8 slots, 10 published and 2 consumed make 8 waiting, so the ring is full; at 3
        // consumed a slot is free.
        if (p - c < size) break;
        // Even a waiting caller gives up when the consumer has ended or stop_limit has passed, and
        // the item is then counted as dropped.
        if (!wait || r.finished.load() != 0 || steady_clock::now() >= deadline) {
            ++r.dropped_since_told;
            return nullptr;
        }
        // The short limit lets the loop look at `finished` again, whose change does not wake this
        // word.
        futex_wait(r.consumed, c, std::chrono::milliseconds(100));
    }
    slot& s = r.slots[p % size];
    // The count of dropped items moves into the slot, so the consumer hears of the gap just before
    // the first item after it. As the counter is cleared here, a claimed slot has to be committed.
    s.lost_before = r.dropped_since_told;
    r.dropped_since_told = 0;
    return &s;
}

void commit(ring& r) {
    // The release makes the slot's contents visible to the consumer that loads the new count with
    // acquire. The wake must follow the change, or the consumer could go back to sleep on the old
    // value.
    r.published.fetch_add(1, std::memory_order_release);
    futex_wake(r.published);
}

// A consumer's fault must not end the recording: it is reported, and the
// consumer goes on with the next item.
template <typename Call>
void guarded(consumer& c, Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        report(report_kind::warning, c.name(), std::string(e.what()) + "\n");
    } catch (...) {
        report(report_kind::warning, c.name(), "an unknown fault\n");
    }
}

// Body of a consumer's thread: begin(), then items in order until the end item. Each call goes
// through guarded(), so one that throws still has its slot consumed and the ring moves on.
void run_consumer(ring& r) {
    consumer& c = *r.owner;
    guarded(c, [&] { c.begin(current_facts); });
    const auto interval = c.tick_interval();
    auto next_tick = std::chrono::steady_clock::now() + interval;
    const auto size = static_cast<uint32_t>(r.slots.size());
    for (bool ended = false; !ended;) {
        const uint32_t at = r.consumed.load(std::memory_order_relaxed);
        const uint32_t published = r.published.load(std::memory_order_acquire);
        auto now = std::chrono::steady_clock::now();
        // Checked before looking for an item, so ticks also come while the ring is never empty. A
        // handler that runs long delays the tick.
        if (now >= next_tick) {
            guarded(c, [&] { c.tick(); });
            // Counted from now and not from the missed time, so late ticks are not made up for in
            // a burst.
            next_tick = now + interval;
        }
        if (published == at) {
            // Sleeps until something is published or the next tick is due; the loop then reads
            // both afresh.
            futex_wait(r.published, published, next_tick - now);
            continue;
        }
        const slot& s = r.slots[at % size];
        if (s.lost_before != 0) guarded(c, [&] { c.lost(s.lost_before); });
        switch (s.kind) {
            case item_kind::buffer: {
                // Points into the slot without copying, which is why the codes are valid only
                // during the call.
                buffer_view view;
                view.number = s.number;
                view.start = s.start;
                view.samples_per_channel = s.samples_per_channel;
                view.codes = s.codes.data();
                guarded(c, [&] { c.buffer(view); });
                break;
            }
            case item_kind::file: guarded(c, [&] { c.file(s.file); }); break;
            case item_kind::end:
                guarded(c, [&] { c.end(); });
                ended = true;
                break;
        }
        // Comes after the handler has returned: from here on the recorder's thread may overwrite
        // the slot.
        r.consumed.store(at + 1, std::memory_order_release);
        futex_wake(r.consumed);
    }
    r.finished.store(1);
    futex_wake(r.finished);
}

// The consumers' threads take no signals: SIGINT and SIGTERM belong to the
// keyboard layer, which reads them on the recorder's thread.
void start_threads() {
    sigset_t all, previous;
    sigfillset(&all);
    // Signals raised by a thread's own fault stay unblocked, so that a crash in a consumer still
    // takes its normal course.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, fault);
    // A new thread inherits the mask of its creator. The signals are therefore blocked here,
    // before the threads exist, and the recorder's own mask is put back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (auto& r : rings) r->thread = std::thread(run_consumer, std::ref(*r));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

recording_facts recorder_facts() {
    recording_facts f;
    f.channels = dt_channel_count();
    f.samples_per_channel = dt_channel_blocksize();
    // Through float on purpose, to give the rate with the precision the data records have.
    f.rate = static_cast<double>(static_cast<float>(dt_channel_rate()));
    f.zero_offset = dt_zero_offset();
    f.p_velocity = hs_velocity();
    for (uint16_t c = 0; c < f.channels; ++c) {
        const station_entry* entry = st_find_by_channel(static_cast<int16_t>(c));
        // A channel without a station still gets an empty entry, so that the index into `streams`
        // remains the channel number.
        f.streams.push_back(entry != nullptr ? seed_stream_of(entry->record.id, f.rate) : seed_stream{});
    }
    return f;
}

// Does nothing after an orderly end, as stop() returns when nothing is running.
void stop_at_exit() { stop(); }

// Sends open_file to every ring, whether or not the consumer wants buffers. The name, path, id and
// start set at opening remain in it, so the closing notice repeats them; the stage, arrivals and
// location are replaced.
void publish_file(file_stage stage, uint16_t arrivals, const location_rec* location) {
    open_file.stage = stage;
    open_file.arrivals = arrivals;
    open_file.located = location != nullptr;
    open_file.location = location != nullptr ? *location : location_rec{};
    for (auto& r : rings) {
        slot* s = claim(*r, lossless);
        if (s == nullptr) continue;
        s->kind = item_kind::file;
        s->file = open_file;
        commit(*r);
    }
}

}  // namespace

void add_consumer(std::unique_ptr<consumer> c) { registered.push_back(std::move(c)); }

bool active() { return running; }

void start_with(const recording_facts& f, bool wait_for_room) {
    // With no consumer registered, `running` stays false and the publish functions return at once.
    if (registered.empty() || running) return;
    current_facts = f;
    lossless = wait_for_room;
    buffers_published = 0;
    std::error_code error;
    working_directory = std::filesystem::current_path(error);
    const size_t samples = static_cast<size_t>(f.channels) * f.samples_per_channel;
    for (auto& c : registered) {
        auto r = std::make_unique<ring>();
        const bool buffers = c->wants_buffers();
        r->slots.resize(slot_count(buffers ? samples * sizeof(int16_t) : 0, c->ring_bytes()));
        // Sized here once, so that publishing a buffer copies into memory already there and does
        // not allocate.
        if (buffers)
            for (slot& s : r->slots) s.codes.resize(samples);
        r->owner = std::move(c);
        rings.push_back(std::move(r));
    }
    registered.clear();
    // Both vectors are reserved because deliver_reports swaps them; the queue then has its full
    // room whichever one is in use.
    pending_reports.reserve(most_pending_reports);
    delivering.reserve(most_pending_reports);
    running = true;
    started = true;
    static bool registered_at_exit = false;
    if (!registered_at_exit) registered_at_exit = std::atexit(stop_at_exit) == 0;
    // Last, since the threads read the facts and their rings from their first step.
    start_threads();
}

void start() { start_with(recorder_facts(), platform::settings().board.pacing == platform::pacing_kind::fast); }

void stop() {
    if (!running) return;
    // Cleared first, so that a second stop() from the exit handler returns at once and
    // deliver_reports below waits for its lock.
    running = false;
    for (auto& r : rings) {
        // Waits for room even when the run drops items, because without the end item the thread
        // would not finish.
        if (slot* s = claim(*r, true); s != nullptr) {
            s->kind = item_kind::end;
            commit(*r);
        }
    }
    // One deadline for all the rings together: a consumer that uses up the 30 seconds leaves no
    // more waiting for those after it.
    const auto deadline = std::chrono::steady_clock::now() + stop_limit;
    for (auto& r : rings) {
        while (r->finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
            futex_wait(r->finished, 0, std::chrono::milliseconds(100));
        if (r->finished.load() != 0) {
            r->thread.join();
            continue;
        }
        report(report_kind::warning, r->owner->name(), "did not stop in time and is left behind\n");
        r->thread.detach();
        static_cast<void>(r.release());  // its thread may still use it
    }
    rings.clear();
    deliver_reports();
}

void publish_buffer(const data_buffer& buffer) {
    if (!running) return;
    for (auto& r : rings) {
        if (!r->owner->wants_buffers()) continue;
        slot* s = claim(*r, lossless);
        if (s == nullptr) continue;
        // Never more than the slot was sized for at the start; a shorter buffer is passed on with
        // fewer samples per channel.
        const size_t count = std::min<size_t>(buffer.sample_count, s->codes.size());
        s->kind = item_kind::buffer;
        s->number = buffers_published;
        s->start = buffer.header.start_time;
        const uint16_t channels = current_facts.channels;
        // 4096 codes of 16 channels give 256 per channel.
        s->samples_per_channel = channels != 0 ? static_cast<uint32_t>(count / channels) : 0;
        std::memcpy(s->codes.data(), buffer.data, count * sizeof(int16_t));
        commit(*r);
    }
    // Counts a buffer once whatever the rings did with it, so a consumer that missed some sees a
    // jump in `number`.
    ++buffers_published;
}

void publish_file_opened(char kind, const char* name, int32_t event_id, epoch_time start, uint16_t arrivals) {
    if (!running) return;
    // Clears what the previous file left, its location and path above all.
    open_file = file_notice{};
    open_file.kind = kind;
    std::snprintf(open_file.name, sizeof open_file.name, "%s", name);
    char host[sizeof open_file.path];
    if (dos_host_path(name, host, sizeof host)) {
        const std::string path = (working_directory / host).lexically_normal().string();
        // A path that does not fit is left empty rather than cut, since a cut one would name
        // another file. Consumers treat it like an unmapped drive.
        if (path.size() < sizeof open_file.path) std::memcpy(open_file.path, path.c_str(), path.size() + 1);
    }
    open_file.event_id = event_id;
    open_file.start = start;
    publish_file(file_stage::opened, arrivals, nullptr);
}

void publish_file_closed(uint16_t arrivals, const location_entry* latest) {
    if (!running) return;
    publish_file(file_stage::closed, arrivals, latest != nullptr ? &latest->record : nullptr);
}

void report(report_kind kind, const char* name, const std::string& text) {
    std::lock_guard<std::mutex> lock(report_mutex);
    if (pending_reports.size() >= most_pending_reports) {
        ++reports_dropped;
        return;
    }
    pending_reports.push_back({kind, name, text});
}

// Never waits while the consumers run: one that holds the queue just now has
// its reports delivered at the next cycle.
void deliver_reports() {
    if (!started) return;
    std::unique_lock<std::mutex> lock(report_mutex, std::defer_lock);
    if (!running) lock.lock();
    else if (!lock.try_lock()) return;
    if (pending_reports.empty() && reports_dropped == 0) return;
    // Under the lock the vectors are merely exchanged; the slow writing to the screen and the log
    // follows without it, so reporting threads are not held up.
    delivering.swap(pending_reports);
    const uint64_t dropped = std::exchange(reports_dropped, 0);
    lock.unlock();
    for (const report_entry& e : delivering) {
        if (e.kind == report_kind::warning) {
            const std::string line = "WARNING: " + e.name + ": " + e.text;
            std::fputs(line.c_str(), stdout);
            l_log_message(line.c_str());
        } else {
            l_log_message((e.name + ": " + e.text).c_str());
        }
    }
    // Keeps the capacity for the next swap, and leaves the vector empty, as that swap requires.
    delivering.clear();
    if (dropped != 0) {
        const std::string line = "WARNING: outputs: " + std::to_string(dropped) + " more reports were left out\n";
        std::fputs(line.c_str(), stdout);
        l_log_message(line.c_str());
    }
}

namespace {
// Apart from the report queue's mutex: the address is written and read by consumers' threads, and
// is copied whole under the lock so that host and port belong together.
std::mutex listening_mutex;
seedlink_address listening;
}  // namespace

void share_seedlink_address(const seedlink_address& address) {
    std::lock_guard<std::mutex> lock(listening_mutex);
    listening = address;
}

seedlink_address seedlink_listening() {
    std::lock_guard<std::mutex> lock(listening_mutex);
    return listening;
}

}  // namespace outputs
