#pragma once

#include <cstddef>

// Bounds of the engine's DNS cache. Answers come from DNS servers that the clients choose, so
// nothing an answer carries may grow the cache past these: a full cache drops the record that
// expires first (the least recently refreshed among equals) to make room for a new name.
namespace DnsCacheLimits {

// Host names held at once.
constexpr std::size_t kMaxNames = 16384;

// Real addresses kept per name, for each family; further ones are not learned while the record
// lives. A flow needs one of them, and large answers rotate a few addresses anyway.
constexpr std::size_t kMaxRealAddressesPerFamily = 8;

// Addresses of one answer that are looked at; one answer teaches one name, the one it asked.
constexpr std::size_t kMaxAddressesPerAnswer = 8;

// Unanswered questions remembered per DNS flow; a flow that keeps asking forgets its oldest.
// Answers come back within moments, so only a flood of questions outruns this.
constexpr std::size_t kMaxQuestionsPerFlow = 16;

// "DNS for" lines written for one answer; the rest is summed up in one line.
constexpr std::size_t kMaxLoggedAnswers = 8;

}  // namespace DnsCacheLimits
