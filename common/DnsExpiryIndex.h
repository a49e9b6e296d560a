#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "DnsCacheLimits.h"

// Where a record stands in a CDnsExpiryIndex; a record carries one. Order 0 while the record is
// not indexed (never added, or taken out again while a caller still holds it).
struct SDnsExpirySlot {
    time_t expiry = 0;
    uint64_t order = 0;

    bool Indexed() const { return order != 0; }
};

// Orders the records of the DNS cache by expiry and, among equal ones, by when they were given
// it: the sweep reads only what has expired, not what the cache holds, and a full cache knows
// which record to drop first. It holds the records' order only; the maps that find a record by
// name or address stay with their owner, which takes a record out of them and of this index
// together. A Record has `time_t expiry` and `SDnsExpirySlot expirySlot`.
template <class Record>
class CDnsExpiryIndex {
public:
    using RecordPtr = std::shared_ptr<Record>;

    explicit CDnsExpiryIndex(std::size_t capacity = DnsCacheLimits::kMaxNames)
        : mCapacity(capacity) {}

    std::size_t Size() const { return mByExpiry.size(); }
    // A new record must first make room by dropping Front().
    bool IsFull() const { return mByExpiry.size() >= mCapacity; }

    // Indexes the record at its expiry, behind every record that expires at the same second.
    void Add(const RecordPtr& record) {
        record->expirySlot = {record->expiry, ++mLastOrder};
        mByExpiry.emplace(Key(record->expirySlot), record);
    }

    // Every change of an indexed record's expiry goes through here, to keep the order; a record
    // that has left the index just takes the time.
    void SetExpiry(const RecordPtr& record, time_t expiry) {
        bool indexed = record->expirySlot.Indexed();
        if (indexed) mByExpiry.erase(Key(record->expirySlot));
        record->expiry = expiry;
        if (indexed) Add(record);
    }

    void Remove(Record& record) {
        if (record.expirySlot.Indexed()) mByExpiry.erase(Key(record.expirySlot));
        record.expirySlot.order = 0;
    }

    // The record that expires first (the earliest given its time among equals); empty when none.
    RecordPtr Front() const { return mByExpiry.empty() ? nullptr : mByExpiry.begin()->second; }

    // The front record when it expired before `now`; a record that expires exactly now stays.
    RecordPtr FrontExpiredBefore(time_t now) const {
        if (mByExpiry.empty() || mByExpiry.begin()->first.first >= now) return nullptr;
        return mByExpiry.begin()->second;
    }

    // Counts a lookup of the cache; true on every kLookupsPerSweep-th, when a sweep is due.
    bool CountLookup() {
        mLookups = (mLookups + 1) % kLookupsPerSweep;
        return mLookups == 0;
    }

    static constexpr int kLookupsPerSweep = 16;

private:
    using KeyType = std::pair<time_t, uint64_t>;
    static KeyType Key(const SDnsExpirySlot& slot) { return {slot.expiry, slot.order}; }

    std::size_t mCapacity;
    std::map<KeyType, RecordPtr> mByExpiry;
    uint64_t mLastOrder = 0;
    int mLookups = 0;
};
