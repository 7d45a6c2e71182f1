/*
 * Exercises the linked queue through its calls and through the fields first and last, which the
 * tests read directly. The queue holds pointers to values, so the tests compare addresses, and
 * contents reads the integers back through them. expect_consistent walks the links to confirm that
 * last is still the final node. Every test prepares its own queue with q_init before any other
 * call.
 */
#include "foundation/queues.h"

#include <gtest/gtest.h>

#include "platform/dos/heap.h"
#include "test_support.h"

namespace {

int values[5] = {0, 1, 2, 3, 4};

std::vector<int> contents(const q_queue& q) {
    std::vector<int> out;
    for (q_node* n = q.first; n != nullptr; n = n->next) out.push_back(*static_cast<int*>(n->value));
    return out;
}

void expect_consistent(const q_queue& q) {
    // Both ends must be null together; a failed assertion leaves only this helper, and the calling
    // test carries on.
    ASSERT_EQ(q.first == nullptr, q.last == nullptr);
    if (q.first == nullptr) return;
    q_node* n = q.first;
    while (n->next != nullptr) n = n->next;
    EXPECT_EQ(n, q.last);
}

TEST(Queues, TakeFromEmptyLeavesOutUnchanged) {
    q_queue q;
    q_init(&q);
    void* out = &values[4];
    EXPECT_EQ(q_take_first(&q, &out), 0);
    EXPECT_EQ(out, &values[4]);
}

TEST(Queues, TakingTheOnlyNodeEmptiesTheQueue) {
    q_queue q;
    q_init(&q);
    q_save_link(&q, &values[1]);
    void* out = nullptr;
    EXPECT_EQ(q_take_first(&q, &out), 1);
    EXPECT_EQ(out, &values[1]);
    EXPECT_EQ(q.first, nullptr);
    EXPECT_EQ(q.last, nullptr);
    q_node* n = q_save_link(&q, &values[2]);
    EXPECT_EQ(q.first, n);
    EXPECT_EQ(q.last, n);
}

TEST(Queues, InsertAndRemoveKeepTheLinks) {
    q_queue q;
    q_init(&q);
    q_node* n1 = q_save_link(&q, &values[1]);
    q_node* n3 = q_save_link(&q, &values[3]);
    q_insert_after(&q, nullptr, &values[0]);  // at the head; last stays
    EXPECT_EQ(q.last, n3);
    q_insert_after(&q, n1, &values[2]);
    EXPECT_EQ(contents(q), (std::vector<int>{0, 1, 2, 3}));
    expect_consistent(q);

    void* out = nullptr;
    // n2 has stood between n1 and n3 since the insertion after n1, so it is the predecessor passed
    // along to unlink n3.
    q_node* n2 = n1->next;
    EXPECT_EQ(q_remove_after(&q, n3, n2, &out), 1);  // the last one: its predecessor becomes last
    EXPECT_EQ(out, &values[3]);
    EXPECT_EQ(q.last, n2);
    q_save_link(&q, &values[4]);
    EXPECT_EQ(contents(q), (std::vector<int>{0, 1, 2, 4}));
    EXPECT_EQ(q_remove_after(&q, q.first, nullptr, &out), 1);  // the head
    EXPECT_EQ(out, &values[0]);
    EXPECT_EQ(contents(q), (std::vector<int>{1, 2, 4}));
    expect_consistent(q);
    while (q_take_first(&q, &out)) {
    }
    expect_consistent(q);
}

TEST(Queues, InsertAtTheHeadOfAnEmptyQueueSetsLast) {
    q_queue q;
    q_init(&q);
    q_node* n = q_insert_after(&q, nullptr, &values[1]);
    EXPECT_EQ(q.last, n);
    q_save_link(&q, &values[2]);
    EXPECT_EQ(contents(q), (std::vector<int>{1, 2}));
}

TEST(Queues, NodesAreFreedValuesAreNot) {
    q_queue q;
    q_init(&q);
    size_t before = heap_blocks_in_use();
    auto* record = static_cast<int*>(heap_alloc(sizeof(int)));
    q_save_link(&q, record);
    void* out = nullptr;
    q_take_first(&q, &out);
    // Taking frees the node but not the record, so one block more than before remains until it is
    // freed through out.
    EXPECT_EQ(heap_blocks_in_use(), before + 1);
    heap_free(out);
    EXPECT_EQ(heap_blocks_in_use(), before);
}

TEST(Queues, NodeAllocationFailureIsError128) {
    testing_support::scratch_directory dir;
    // EXPECT_EXIT runs the block in a child process and matches the child's stderr, so the error
    // text must arrive there.
    EXPECT_EXIT(QUAKREC_STDOUT_TO_STDERR({
                    q_queue q;
                    q_init(&q);
                    heap_fail_allocation(1);
                    q_save_link(&q, &values[0]);
                }),
                ::testing::ExitedWithCode(1), "ERROR 128: Unable to allocate storage in Q_SAVE_LINK.");
}

}  // namespace
