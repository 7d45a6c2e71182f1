/*
 * Exercises the stor_ functions, which open a store of 16384-byte chunks over a list of memory
 * areas, hand out heaps by handle, and copy bytes in and out at an offset. The store is a single
 * process-wide object, so the fixture closes it before and after each test and restores the
 * platform settings. A heap is used in a fixed order: initialize, new heap, set size, then write
 * and read. Most checks concern the status returned when that order, a limit or an argument is
 * wrong; the last test has the settings force a failure.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/powerstor/powerstor.h"
#include "platform/settings/settings.h"

namespace {

// The area list the data-buffer manager hands over: one extended-memory area
// ended by an entry of kind 0.
struct area_list {
    // Zero-filled, so the entries after the last one set have kind 0 and end the list. An area may
    // go into entries 0 to 2; entry 3 has to stay empty as the end mark.
    stor_area entries[4] = {};
    area_list(int16_t kind, int16_t low, int16_t high) { set(0, kind, low, high); }
    // Returns the list itself so that a table row can chain a second area onto the constructor.
    area_list& set(int i, int16_t kind, int16_t low, int16_t high) {
        entries[i].kind = kind;
        entries[i].low_limit = low;
        entries[i].high_limit = high;
        return *this;
    }
    // The pointer leads into this object, so the list must outlive the call it is passed to.
    const stor_area* get() const { return entries; }
};

class StoreTest : public ::testing::Test {
protected:
    // The store may already be closed here, in which case stor_terminate returns 3; the status is
    // ignored for that reason.
    void SetUp() override {
        platform::reset_settings();
        stor_terminate();
    }
    void TearDown() override {
        stor_terminate();
        platform::reset_settings();
    }
    // A failed ASSERT leaves only this helper; the calling test runs on and fails at its next
    // store call.
    static void open(uint16_t chunks) {
        area_list areas(2, 64, -17);
        ASSERT_EQ(stor_initialize(chunks, areas.get()), 0);
    }
    // Uses EXPECT because the fatal ASSERT macros need a function returning void. After a failure
    // the handle may still be 0, which the store does not know.
    static uint32_t heap(uint32_t bytes) {
        uint32_t h = 0;
        EXPECT_EQ(stor_new_heap(&h), 0);
        EXPECT_EQ(stor_set_size(h, bytes), 0);
        return h;
    }
};

TEST_F(StoreTest, KeepsTheBytesOfEveryHeapApart) {
    open(8);
    uint32_t a = heap(4096), b = heap(4096);
    EXPECT_NE(a, b);
    std::vector<unsigned char> one(4096), two(4096);
    // The patterns differ at every index: equal bytes would need 8 * i to leave 255 modulo 256,
    // and 255 is odd. Any mix-up of the two heaps therefore shows.
    for (size_t i = 0; i < one.size(); ++i) {
        one[i] = static_cast<unsigned char>(i * 7);
        two[i] = static_cast<unsigned char>(255 - i);
    }
    ASSERT_EQ(stor_write(a, one.data(), 0, 4096), 0);
    ASSERT_EQ(stor_write(b, two.data(), 0, 4096), 0);
    unsigned char patch[50];
    std::memset(patch, 0xAB, sizeof patch);
    ASSERT_EQ(stor_write(a, patch, 100, sizeof patch), 0);
    std::memcpy(one.data() + 100, patch, sizeof patch);

    std::vector<unsigned char> back(4096);
    ASSERT_EQ(stor_read(a, 0, back.data(), 4096), 0);
    EXPECT_EQ(back, one);
    ASSERT_EQ(stor_read(b, 0, back.data(), 4096), 0);
    EXPECT_EQ(back, two);
    unsigned char part[10];
    // Bytes 95 to 104 straddle the start of the patch at 100: five old bytes followed by five
    // patched ones.
    ASSERT_EQ(stor_read(a, 95, part, sizeof part), 0);
    EXPECT_EQ(std::memcmp(part, one.data() + 95, sizeof part), 0);
}

// Relies on SetUp having closed the store, so nothing is opened here and even a further
// stor_terminate reports 3.
TEST_F(StoreTest, EveryOperationNeedsAnOpenStore) {
    unsigned char bytes[4] = {};
    uint32_t h = 1;
    EXPECT_EQ(stor_new_heap(&h), 3);
    EXPECT_EQ(stor_set_size(1, 16), 3);
    EXPECT_EQ(stor_write(1, bytes, 0, 4), 3);
    EXPECT_EQ(stor_read(1, 0, bytes, 4), 3);
    EXPECT_EQ(stor_terminate(), 3);
}

TEST_F(StoreTest, InitialisationStatuses) {
    struct row {
        const char* what;
        uint16_t chunks;
        area_list areas;
        int16_t status;
    };
    // Limits count blocks of chunk size, and extended memory ends at block 1024. A negative high
    // is a reserve below that end: from 64 with -17 there is room for 1024 - 17 - 64 = 943 chunks,
    // and 944 give status 4. A high of 0 or one past the end reaches the top, leaving 1024 - 64 =
    // 960. A positive high must exceed the low limit.
    const row rows[] = {
        {"the design's limits", 8, area_list(2, 64, -17), 0},
        {"size 0", 0, area_list(2, 64, -17), 1},
        {"empty list", 8, area_list(0, 64, -17), 2},
        {"unknown kind first", 8, area_list(4, 64, -17), 2},
        {"unknown kind later", 8, area_list(2, 64, -17).set(1, 9, 0, 0), 2},
        {"low limit below extended memory", 8, area_list(2, 10, -17), 2},
        {"low at a positive high", 8, area_list(2, 100, 100), 2},
        {"low above a positive high", 8, area_list(2, 200, 100), 2},
        {"every extended block below the reserve", 1024 - 17 - 64, area_list(2, 64, -17), 0},
        {"one block more than that", 1024 - 17 - 64 + 1, area_list(2, 64, -17), 4},
        {"a high limit beyond the memory settles at the top", 960, area_list(2, 64, 30000), 0},
        {"and no further", 961, area_list(2, 64, 30000), 4},
        {"a reserve larger than the memory", 1, area_list(2, 64, -2000), 4},
        {"areas add up", 256 + 960, area_list(1, 0, 0).set(1, 2, 64, 0), 0},
        {"a disk file", 4000, area_list(3, 0, 0), 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(stor_initialize(r.chunks, r.areas.get()), r.status);
        // Closes the store after rows that opened it, as the next stor_initialize would otherwise
        // return 1. After a refused row the call has nothing to close.
        stor_terminate();
    }
    EXPECT_EQ(stor_initialize(8, nullptr), 2);
}

TEST_F(StoreTest, OpeningTwiceIsInvalid) {
    open(8);
    area_list areas(2, 64, -17);
    EXPECT_EQ(stor_initialize(8, areas.get()), 1);
    uint32_t h;
    EXPECT_EQ(stor_new_heap(&h), 0);  // the first opening stands
}

TEST_F(StoreTest, OffsetAndCountMustLieInsideTheHeap) {
    open(8);
    uint32_t h = heap(100);
    unsigned char bytes[100] = {};
    EXPECT_EQ(stor_write(h, bytes, 0, 100), 0);
    EXPECT_EQ(stor_write(h, bytes, 99, 1), 0);
    // An offset equal to the heap's size is accepted as long as no bytes are asked for.
    EXPECT_EQ(stor_write(h, bytes, 100, 0), 0);
    EXPECT_EQ(stor_write(h, bytes, 1, 100), 8);
    EXPECT_EQ(stor_write(h, bytes, 100, 1), 8);
    EXPECT_EQ(stor_write(h, bytes, 0xFFFFFFFFu, 2), 8);  // no wrap-around of offset + count
    EXPECT_EQ(stor_write(h, nullptr, 0, 1), 8);
    EXPECT_EQ(stor_read(h, 0, bytes, 100), 0);
    EXPECT_EQ(stor_read(h, 50, bytes, 51), 8);
    // In 32 bits 0xFFFFFFF0 + 32 wraps to 16, which would pass a plain comparison with the size of
    // 100.
    EXPECT_EQ(stor_read(h, 0xFFFFFFF0u, bytes, 32), 8);
    EXPECT_EQ(stor_read(h, 0, nullptr, 1), 8);
    EXPECT_EQ(stor_new_heap(nullptr), 8);
}

TEST_F(StoreTest, UnknownHandles) {
    open(8);
    uint32_t h = heap(16);
    unsigned char bytes[16] = {};
    // Only one heap exists, so the handle after it is unused, as are 0 and the largest value.
    for (uint32_t unknown : {0u, h + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(stor_set_size(unknown, 16), 10);
        EXPECT_EQ(stor_write(unknown, bytes, 0, 16), 10);
        EXPECT_EQ(stor_read(unknown, 0, bytes, 16), 10);
    }
}

TEST_F(StoreTest, HeapsTakeWholeChunksOfTheStoresSize) {
    open(4);
    // Takes three of the four chunks. The empty heap b can still be created because one chunk is
    // free, but creating it does not use that chunk up.
    uint32_t a = heap(3 * 16384);
    uint32_t b = 0;
    ASSERT_EQ(stor_new_heap(&b), 0);
    EXPECT_EQ(stor_set_size(b, 16385), 4);  // two chunks, one left
    EXPECT_EQ(stor_set_size(b, 16384), 0);
    uint32_t c = 0;
    EXPECT_EQ(stor_new_heap(&c), 9);  // every chunk taken

    // Shrinking keeps the bytes that remain and gives chunks back.
    unsigned char mark[3] = {1, 2, 3};
    ASSERT_EQ(stor_write(a, mark, 0, 3), 0);
    // Three bytes still need one chunk, so two of a's three are given back, just enough for heap c
    // below.
    ASSERT_EQ(stor_set_size(a, 3), 0);
    ASSERT_EQ(stor_new_heap(&c), 0);
    EXPECT_EQ(stor_set_size(c, 2 * 16384), 0);
    unsigned char back[3] = {};
    ASSERT_EQ(stor_read(a, 0, back, 3), 0);
    EXPECT_EQ(std::memcmp(back, mark, 3), 0);

    // Growing a heap counts only its own new chunks.
    EXPECT_EQ(stor_set_size(b, 2 * 16384), 4);
    // 16000 bytes round up to the one chunk b already holds, so this succeeds with the store full.
    EXPECT_EQ(stor_set_size(b, 16000), 0);
    EXPECT_EQ(stor_set_size(0xFFFF, 1), 10);
    // Rounding up by adding 16383 would wrap in 32 bits to 16382, or no chunks at all; the request
    // has to fail for lack of space instead.
    EXPECT_EQ(stor_set_size(b, 0xFFFFFFFFu), 4);
}

TEST_F(StoreTest, NoMoreHeapsBeyondTheKitsTable) {
    open(8);
    uint32_t h;
    // 255 empty heaps fit in a store of 8 chunks, so the limit reached here is the number of
    // handles, not the space.
    for (int i = 0; i < 255; ++i) ASSERT_EQ(stor_new_heap(&h), 0) << i;
    EXPECT_EQ(stor_new_heap(&h), 11);
}

TEST_F(StoreTest, TerminateReleasesEverything) {
    open(2);
    uint32_t h = heap(2 * 16384);
    ASSERT_EQ(stor_terminate(), 0);
    unsigned char bytes[4] = {};
    EXPECT_EQ(stor_write(h, bytes, 0, 4), 3);
    open(2);
    // Read before the reopened store has any heap, so the old handle cannot match a new one.
    EXPECT_EQ(stor_read(h, 0, bytes, 4), 10);
    heap(2 * 16384);  // the chunks are free again
}

TEST_F(StoreTest, InjectedStatusAfterSoManySuccessfulCalls) {
    struct row {
        const char* operation;
        int status;
        uint32_t after;
    };
    // The last number is how many successful calls of that operation come before the forced
    // status.
    const row rows[] = {{"initialize", 7, 0}, {"new_heap", 9, 2}, {"set_size", 4, 1},
                        {"write", 5, 3},      {"read", 6, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.operation);
        const std::string op = r.operation;
        auto& f = platform::settings().faults;
        f.store_status = r.status;
        f.store_operation = op;
        f.store_after = r.after;
        // Closes the store left open by the previous row, so that this row's stor_initialize does
        // not fail with 1.
        stor_terminate();

        area_list areas(2, 64, -17);
        int16_t init = stor_initialize(8, areas.get());
        if (op == "initialize") {
            EXPECT_EQ(init, r.status);
            EXPECT_EQ(stor_initialize(8, areas.get()), r.status);  // and stays so
            continue;
        }
        ASSERT_EQ(init, 0);
        uint32_t h = 0;
        ASSERT_EQ(stor_new_heap(&h), 0);
        ASSERT_EQ(stor_set_size(h, 64), 0);
        unsigned char bytes[64] = {};
        const std::function<int16_t()> call = [&]() -> int16_t {
            uint32_t other = 0;
            if (op == "new_heap") return stor_new_heap(&other);
            // Shrinks the heap from 64 to 32 bytes, which cannot run out of chunks, so a failure
            // can only be the forced one.
            if (op == "set_size") return stor_set_size(h, 32);
            if (op == "write") return stor_write(h, bytes, 0, 64);
            return stor_read(h, 0, bytes, 64);
        };
        // The set-up above already succeeded once at new_heap and set_size.
        const uint32_t done = op == "new_heap" || op == "set_size" ? 1 : 0;
        // A call that fails for another reason is no success.
        if (op == "write") {
            EXPECT_EQ(stor_write(h, bytes, 1, 64), 8);
        }
        // For new_heap, one success in the set-up and one here make the two required. For set_size
        // the set-up already supplied the only one, so the loop is skipped and the next call
        // fails.
        for (uint32_t i = done; i < r.after; ++i) EXPECT_EQ(call(), 0) << i;
        EXPECT_EQ(call(), r.status);
        EXPECT_EQ(call(), r.status);  // and stays so
    }
}

}  // namespace
