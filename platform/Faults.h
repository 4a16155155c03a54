#pragma once
// Fault injection for the platform layer: a test arranges for a named platform call to fail,
// and the call asks here before doing its work. Names are the platform function names
// ("DeviceIoControl", "CreateFile", "WinUsb_ControlTransfer", ...).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

class Faults {
public:
    // The next `count` calls of `call` (after `skip` successful ones) fail with `error`
    // (0: fail without setting a system error).
    void failNext(const std::string& call, std::uint32_t error, int count = 1, int skip = 0);
    // Every call of `call` fails with `error` until cleared.
    void failAlways(const std::string& call, std::uint32_t error);
    void clear(const std::string& call);
    void clearAll();

    // The next call of `call` (after `skip` others) answers as a device that answered otherwise:
    // if it succeeds, the 4 bytes at `offset` of its output read `value` (little-endian). The
    // calls that fail by injection are not counted.
    void answerNext(const std::string& call, std::uint32_t offset, std::uint32_t value, int skip = 0);

    // Asked by the platform call itself: the error to fail with, or nothing to go ahead.
    std::optional<std::uint32_t> take(std::string_view call);
    // Asked by the call once it is under way: where its output is to read what, or nothing.
    struct Answer {
        std::uint32_t offset;
        std::uint32_t value;
    };
    std::optional<Answer> takeAnswer(std::string_view call);

private:
    struct Plan {
        std::uint32_t error = 0;
        int skip = 0;
        int count = 0;  // < 0: always
    };
    struct AnswerPlan {
        Answer answer;
        int skip = 0;
    };
    // Whether anything is planned: the calls ask far more often than tests plan, and most
    // find nothing, without taking the lock. Set under the lock whenever the plans change.
    void notePlans() {
        planned_.store(!plans_.empty() || !answers_.empty(), std::memory_order_release);
    }
    std::atomic<bool> planned_{false};
    std::mutex mutex_;
    // Looked up by every platform call, most often with nothing planned: by the name as given,
    // without making a string of it.
    std::map<std::string, Plan, std::less<>> plans_;
    std::map<std::string, AnswerPlan, std::less<>> answers_;
};

Faults& faults();

// For a platform call to ask first: true when a test arranged for `call` to fail now, with the
// arranged error made the calling thread's last error.
bool failsByInjection(std::string_view call);

}  // namespace plat
