/*
 * Tests the SharedPtr library's own strong and weak pointers. make_shared hooks a class derived
 * from CEnableSharedFromThis up to its owner, so shared_from_this works, and still builds classes
 * without that base. Without an owner, shared_from_this throws std::bad_weak_ptr. A weak pointer
 * locks empty once the last owner is gone. A constructor's exception reaches the caller. Counts
 * stay exact across threads. CTracked adds to a caller's atomic counter in each constructor and
 * takes from it in its destructor, so alive ending at 0 shows every instance, copies included, was
 * destroyed.
 */
#include "TaskManagment/SharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

class CTracked : public SharedPtr::CEnableSharedFromThis<CTracked> {
public:
    struct tag {};
    CTracked(tag, int value, std::atomic<int>& alive) : mValue(value), mAlive(alive) { ++mAlive; }
    // The base is copy-constructed from other, yet the test below shows the copy gets no owner:
    // the weak self pointer is not carried over to it.
    CTracked(const CTracked& other)
        : SharedPtr::CEnableSharedFromThis<CTracked>(other),
          mValue(other.mValue),
          mAlive(other.mAlive) {
        ++mAlive;
    }
    ~CTracked() { --mAlive; }
    int mValue;
    std::atomic<int>& mAlive;
};

class CThrowing : public SharedPtr::CEnableSharedFromThis<CThrowing> {
public:
    struct tag {};
    explicit CThrowing(tag) { throw std::runtime_error("constructor failed"); }
};

struct CPlain {
    struct tag {};
    explicit CPlain(tag) {}
};

// These checks keep CSharedPtr a type of its own with no implicit conversion to or from
// std::shared_ptr, so the two ownership counts can never be mixed silently.
static_assert(!std::is_same_v<SharedPtr::CSharedPtr<int>, std::shared_ptr<int>>);
static_assert(!std::is_convertible_v<SharedPtr::CSharedPtr<CPlain>, std::shared_ptr<CPlain>>);
static_assert(!std::is_convertible_v<std::shared_ptr<CPlain>, SharedPtr::CSharedPtr<CPlain>>);

TEST(SharedPtrTest, MakeSharedLinksTheWeakSelfPointer) {
    std::atomic<int> alive{0};
    auto object = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 7, alive);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->mValue, 7);
    // Still 1 after make_shared set the weak self pointer, so that link adds no strong count.
    EXPECT_EQ(object.use_count(), 1);

    SharedPtr::CSharedPtr<CTracked> self = object->shared_from_this();
    EXPECT_EQ(self, object);
    EXPECT_EQ(object.use_count(), 2);
    self.reset();
    EXPECT_EQ(object.use_count(), 1);
    object.reset();
    EXPECT_EQ(alive, 0);
}

TEST(SharedPtrTest, SharedFromThisThrowsWithoutAnOwner) {
    std::atomic<int> alive{0};
    {
        CTracked onStack(CTracked::tag{}, 1, alive);
        EXPECT_THROW(onStack.shared_from_this(), std::bad_weak_ptr);
        EXPECT_TRUE(onStack.weak_from_this().expired());

        // A copy of an owned object does not take over its owner.
        auto owned = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 2, alive);
        CTracked copy(*owned);
        EXPECT_THROW(copy.shared_from_this(), std::bad_weak_ptr);
        EXPECT_NO_THROW(owned->shared_from_this());
    }
    EXPECT_EQ(alive, 0);
}

TEST(SharedPtrTest, WeakPointerLocksEmptyOnceTheLastOwnerIsGone) {
    std::atomic<int> alive{0};
    auto object = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 3, alive);
    SharedPtr::CWeakPtr<CTracked> weak(object);
    SharedPtr::CSharedPtr<CTracked> second = object;
    object.reset();
    // The object is still alive because second owns it, so the weak pointer can still lock it.
    EXPECT_EQ(alive, 1);
    ASSERT_TRUE(weak.lock());
    EXPECT_EQ(weak.lock()->mValue, 3);

    second.reset();
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.lock());
    EXPECT_TRUE(weak.lock() == nullptr);
}

TEST(SharedPtrTest, ThrowingConstructorPassesTheExceptionOnAndFreesTheMemory) {
    // The sanitizer build reports the block if it were kept.
    EXPECT_THROW(SharedPtr::make_shared<CThrowing>(CThrowing::tag{}), std::runtime_error);
}

// CPlain has no CEnableSharedFromThis base, so make_shared must build it without setting a self
// pointer.
TEST(SharedPtrTest, ClassesWithoutTheBaseAreMadeWithoutLinking) {
    auto plain = SharedPtr::make_shared<CPlain>(CPlain::tag{});
    EXPECT_TRUE(plain);
    EXPECT_EQ(plain.use_count(), 1);
}

TEST(SharedPtrTest, CopyMoveAndCompareFollowSharedOwnership) {
    std::atomic<int> alive{0};
    auto a = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 1, alive);
    auto b = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 2, alive);
    SharedPtr::CSharedPtr<CTracked> copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_NE(copy, b);
    SharedPtr::CSharedPtr<CTracked> moved = std::move(copy);
    // The move leaves copy empty and does not raise the count: moved and a are the only two
    // owners.
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved.use_count(), 2);
    moved.swap(b);
    EXPECT_EQ(moved->mValue, 2);
    EXPECT_EQ(b->mValue, 1);
    // Converting to a pointer to const shares the same ownership, so all four resets are needed
    // before alive drops to 0.
    SharedPtr::CSharedPtr<const CTracked> constView = a;
    EXPECT_EQ(constView, a);
    a.reset();
    b.reset();
    constView.reset();
    moved.reset();
    EXPECT_EQ(alive, 0);
}

// Four threads each run 20000 rounds of a copy, a weak lock and shared_from_this. After the joins,
// a count of exactly 1 shows every increment was matched by its decrement with none lost.
TEST(SharedPtrTest, CountsStayExactUnderConcurrentCopiesAndLocks) {
    std::atomic<int> alive{0};
    auto object = SharedPtr::make_shared<CTracked>(CTracked::tag{}, 0, alive);
    SharedPtr::CWeakPtr<CTracked> weak(object);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&object, &weak] {
            SharedPtr::CSharedPtr<CTracked> local = object;
            for (int i = 0; i < 20000; ++i) {
                SharedPtr::CSharedPtr<CTracked> copy = local;
                SharedPtr::CSharedPtr<CTracked> locked = weak.lock();
                SharedPtr::CSharedPtr<CTracked> self = local->shared_from_this();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(object.use_count(), 1);
    object.reset();
    EXPECT_EQ(alive, 0);
}

}  // namespace
