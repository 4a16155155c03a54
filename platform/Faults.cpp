/*
 * Keeps the failures and altered answers tests have planned, keyed by call name, and hands them
 * out as platform calls ask. The mutex guards both maps, while the atomic flag lets calls skip it
 * when nothing is planned. Whatever adds or removes an entry must call notePlans before unlocking,
 * or the flag goes stale.
 */
#include "platform/Faults.h"

#include "platform/LastError.h"

namespace plat {

void Faults::failNext(const std::string& call, std::uint32_t error, int count, int skip) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier plan for the same call, including its remaining skips; plans do not
    // queue.
    plans_[call] = Plan{error, skip, count};
    notePlans();
}

void Faults::failAlways(const std::string& call, std::uint32_t error) {
    std::lock_guard lock(mutex_);
    // A count of -1 is never decremented in take, so the plan stays until cleared or replaced.
    plans_[call] = Plan{error, 0, -1};
    notePlans();
}

void Faults::answerNext(const std::string& call, std::uint32_t offset, std::uint32_t value,
                        int skip) {
    std::lock_guard lock(mutex_);
    answers_[call] = AnswerPlan{Answer{offset, value}, skip};
    notePlans();
}

void Faults::clear(const std::string& call) {
    std::lock_guard lock(mutex_);
    plans_.erase(call);
    answers_.erase(call);
    notePlans();
}

void Faults::clearAll() {
    std::lock_guard lock(mutex_);
    plans_.clear();
    answers_.clear();
    notePlans();
}

std::optional<Faults::Answer> Faults::takeAnswer(std::string_view call) {
    if (!planned_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = answers_.find(call);
    if (it == answers_.end()) return std::nullopt;
    if (it->second.skip > 0) {
        --it->second.skip;
        return std::nullopt;
    }
    const Answer answer = it->second.answer;
    answers_.erase(it);
    notePlans();
    return answer;
}

std::optional<std::uint32_t> Faults::take(std::string_view call) {
    if (!planned_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = plans_.find(call);
    if (it == plans_.end()) return std::nullopt;
    Plan& plan = it->second;
    if (plan.skip > 0) {
        --plan.skip;
        return std::nullopt;
    }
    // Copied out because erasing the entry below invalidates `plan`. With count 2 and skip 1, the
    // first call passes, the next two fail, and the second failure removes the plan.
    const std::uint32_t error = plan.error;
    if (plan.count > 0 && --plan.count == 0) {
        plans_.erase(it);
        notePlans();
    }
    return error;
}

Faults& faults() {
    static Faults instance;
    return instance;
}

bool failsByInjection(std::string_view call) {
    const std::optional<std::uint32_t> error = faults().take(call);
    if (error) setLastError(*error);
    // Presence decides, not the number: a planned error of 0 still fails the call.
    return error.has_value();
}

}  // namespace plat
