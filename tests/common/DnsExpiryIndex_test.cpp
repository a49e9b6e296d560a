// The DNS cache's expiry index: which record a full cache drops, which ones a sweep takes, a
// changed expiry that moves a record, a record that has left the index, and the sweep's pace.

#include "DnsExpiryIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Record {
    std::string name;
    time_t expiry = 0;
    SDnsExpirySlot expirySlot;
};
using Ptr = std::shared_ptr<Record>;
using Index = CDnsExpiryIndex<Record>;

Ptr Make(const std::string& name, time_t expiry) {
    auto record = std::make_shared<Record>();
    record->name = name;
    record->expiry = expiry;
    return record;
}

// Empties the index front first, as a full cache would, and says in which order.
std::string DropOrder(Index& index) {
    std::string order;
    while (Ptr front = index.Front()) {
        order += front->name;
        index.Remove(*front);
    }
    return order;
}

TEST(DnsExpiryIndex, FullIndexDropsEarliestExpiryFirstAndEqualOnesInTheOrderGiven) {
    Index index(4);
    // Given out of time order; c and a expire in the same second, c given it first.
    for (auto [name, expiry] : std::vector<std::pair<std::string, time_t>>{
             {"d", 400}, {"c", 200}, {"a", 200}, {"b", 100}})
        index.Add(Make(name, expiry));
    EXPECT_TRUE(index.IsFull());
    EXPECT_EQ(index.Size(), 4u);
    EXPECT_EQ(DropOrder(index), "bcad");
    EXPECT_FALSE(index.IsFull());
    EXPECT_EQ(index.Size(), 0u);
    EXPECT_EQ(index.Front(), nullptr);
}

TEST(DnsExpiryIndex, SweepTakesOnlyWhatExpiredBeforeNow) {
    struct Case {
        time_t now;
        std::string swept;
    };
    // Expiries 10, 20, 20, 30: a record that expires exactly now stays.
    for (const Case& c :
         std::vector<Case>{{5, ""}, {10, ""}, {11, "a"}, {20, "a"}, {21, "abc"}, {31, "abcd"}}) {
        Index index;
        std::vector<Ptr> records{Make("a", 10), Make("b", 20), Make("c", 20), Make("d", 30)};
        for (const Ptr& record : records) index.Add(record);
        std::string swept;
        while (Ptr expired = index.FrontExpiredBefore(c.now)) {
            swept += expired->name;
            index.Remove(*expired);
        }
        EXPECT_EQ(swept, c.swept) << "now " << c.now;
        EXPECT_EQ(index.Size(), records.size() - c.swept.size()) << "now " << c.now;
    }
}

TEST(DnsExpiryIndex, ChangedExpiryMovesTheRecordBehindEqualOnes) {
    Index index;
    Ptr a = Make("a", 100), b = Make("b", 200), c = Make("c", 300);
    for (const Ptr& record : {a, b, c}) index.Add(record);

    // a refreshed to b's second goes behind b; c brought forward goes first.
    index.SetExpiry(a, 200);
    index.SetExpiry(c, 50);
    EXPECT_EQ(a->expiry, 200);
    EXPECT_EQ(c->expiry, 50);
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_EQ(DropOrder(index), "cba");
}

TEST(DnsExpiryIndex, RecordThatLeftTheIndexTakesTheTimeWithoutComingBack) {
    Index index;
    Ptr a = Make("a", 100), b = Make("b", 200);
    index.Add(a);
    index.Add(b);
    EXPECT_TRUE(a->expirySlot.Indexed());

    index.Remove(*a);
    EXPECT_FALSE(a->expirySlot.Indexed());
    index.SetExpiry(a, 10);
    EXPECT_EQ(a->expiry, 10);
    EXPECT_EQ(index.Size(), 1u);
    EXPECT_EQ(index.Front(), b);
    // Removing twice leaves the others alone.
    index.Remove(*a);
    EXPECT_EQ(index.Size(), 1u);
}

TEST(DnsExpiryIndex, EverySixteenthLookupCallsForASweep) {
    Index index;
    std::vector<int> due;
    for (int lookup = 1; lookup <= 48; ++lookup)
        if (index.CountLookup()) due.push_back(lookup);
    EXPECT_EQ(due, (std::vector<int>{16, 32, 48}));
}

}  // namespace
