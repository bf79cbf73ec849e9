/*
 * Checks two holders for objects that carry their own reference count. The refc_obj tests watch
 * g_deleted, which the test objects' destructors raise and the fixture clears, to see when the
 * last holder ends an object. The tarq_abi::ref tests use an object that only records the calls
 * made to its add_ref and release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/base/refcount.h"

namespace {

// Atomic because the concurrent test can run the destructor on any of its threads.
std::atomic<int> g_deleted{0};

struct counted : tarq::refc_obj_class {
    ~counted() override { ++g_deleted; }
};

// Reachable only through a virtual base, with the root not at offset 0.
struct other_base {
    virtual ~other_base() = default;
    long pad = 7;
};
struct vbase : virtual tarq::refc_obj_class {};
struct diamond : other_base, vbase {
    ~diamond() override { ++g_deleted; }
};

// Returning true from dispose leaves the object allocated after the last release, so the test that
// uses it must delete the raw pointer itself.
struct self_disposing : tarq::refc_obj_class {
    bool* disposed;
    explicit self_disposing(bool* d) : disposed(d) {}
    bool dispose() override {
        *disposed = true;
        return true; // not deleted by the holder
    }
};

class RefcObj : public ::testing::Test {
  protected:
    void SetUp() override { g_deleted = 0; }
};

TEST_F(RefcObj, LastHolderDeletesOnce) {
    {
        tarq::refc_obj<counted> a(new counted);
        {
            auto b = a;
            EXPECT_EQ(a->ref_count(), 2u);
        }
        EXPECT_EQ(g_deleted, 0);
        auto c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(c->ref_count(), 1u);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefcObj, SelfAssignmentKeepsObjectAlive) {
    tarq::refc_obj<counted> a(new counted);
    auto& alias = a;
    // The count is 1 here. If assignment released the old reference before adding the new one, it
    // would reach 0 and delete the object being assigned. The raw pointer form below carries the
    // same risk.
    a = alias;
    a = a.raw();
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(a->ref_count(), 1u);
    a.reset();
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefcObj, VirtualBaseIsCountedAndDeleted) {
    {
        tarq::refc_obj<diamond> d(new diamond);
        // Both holders share one count although their pointer types differ. Once d is reset, v is
        // the last holder and must destroy the whole diamond through its vbase part.
        tarq::refc_obj<vbase> v(d);
        EXPECT_EQ(static_cast<tarq::refc_obj_class*>(d.raw())->ref_count(), 2u);
        d.reset();
        EXPECT_EQ(g_deleted, 0);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefcObj, DisposeTakesOverTheEnd) {
    bool disposed = false;
    auto* raw = new self_disposing(&disposed);
    { tarq::refc_obj<self_disposing> h(raw); }
    EXPECT_TRUE(disposed);
    delete raw;
}

TEST_F(RefcObj, EmptyHolderChecks) {
    tarq::refc_obj<counted> empty;
    try {
        empty.get();
        FAIL();
    } catch (const tarq::exception& e) {
        EXPECT_STREQ(e.what(), ":Error in 'get'");
    }
    EXPECT_THROW(empty.checked_copy(), tarq::exception);
    // An empty holder fails in two ways: get and checked_copy throw tarq::exception, but the arrow
    // operator throws an int, which a handler for tarq::exception does not catch.
    EXPECT_THROW(empty->dispose(), int);
}

TEST_F(RefcObj, ConcurrentCopiesDeleteExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        tarq::refc_obj<counted> shared(new counted);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([copy = shared]() mutable {
                for (int i = 0; i < 1000; ++i) {
                    auto again = copy;
                    copy = again;
                }
            });
        // The main thread gives up its reference while workers may still be copying theirs, so the
        // last release can fall on any thread. Each round must add exactly one deletion.
        shared.reset();
        for (auto& t : threads)
            t.join();
    }
    EXPECT_EQ(g_deleted, 50);
}

// The count starts at 0 and release never deletes, so these objects can live on the stack and
// count equals the number of holders.
struct abi_object : tarq_abi::refc_obj_class {
    int count = 0;
    int releases = 0;
    void add_ref() override { ++count; }
    void release() override {
        --count;
        ++releases;
    }
};

TEST(AbiRef, CheckedFromNullRaisesIntOne) {
    try {
        tarq_abi::ref<abi_object> r(tarq_abi::ref<abi_object>::checked, nullptr);
        FAIL();
    } catch (int v) {
        EXPECT_EQ(v, 1);
    }
}

TEST(AbiRef, HoldersCallTheObjectsSlots) {
    abi_object a, b;
    {
        tarq_abi::ref<abi_object> r(tarq_abi::ref<abi_object>::checked, &a);
        auto copy = r;
        EXPECT_EQ(a.count, 2);
        // Adding first takes the count from 2 to 3 and back to 2. Assigning b afterwards moves
        // only r's reference, while copy still holds a.
        r.assign(&a); // add before release
        EXPECT_EQ(a.count, 2);
        r.assign(&b);
        EXPECT_EQ(a.count, 1);
        EXPECT_EQ(b.count, 1);
        r.reset();
        r.reset(); // empty: releases nothing
        EXPECT_EQ(b.count, 0);
        EXPECT_EQ(b.releases, 1);
    }
    EXPECT_EQ(a.count, 0);
}

} // namespace
