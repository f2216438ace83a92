// The login throttle on a clock the test moves: the waits after failed
// tries by client address and by user name, the lock-out, what clears a
// count, and the bound on the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elib/elib.h"

namespace kv::elib {
namespace {

using namespace std::chrono_literals;

// A try `after` seconds after the one before, made `times` times; a "*" in
// client or user stands for the repetition's number.
struct Try {
  int after;
  std::string client, user;
  int wait = 0;  // 0: admitted; else the refusal's wait in seconds
  bool locked = false;
  bool right = false;  // the admitted try's password was right
  int times = 1;
};

std::string Numbered(std::string text, int n) {
  if (const size_t star = text.find('*'); star != std::string::npos) text.replace(star, 1, std::to_string(n));
  return text;
}

class Throttle {
 public:
  explicit Throttle(LoginThrottlePolicy policy = {}) : throttle_(policy, [this] { return now_; }) {}

  void Run(const std::vector<Try>& tries) {
    for (size_t i = 0; i < tries.size(); ++i) {
      const Try& t = tries[i];
      for (int n = 1; n <= t.times; ++n) {
        now_ += std::chrono::seconds(t.after);
        SCOPED_TRACE(::testing::Message() << "try " << i << " (" << n << " of " << t.times << ")");
        const std::string client = Numbered(t.client, n), user = Numbered(t.user, n);
        const LoginAdmission admission = throttle_.Admit(client, user);
        EXPECT_EQ(admission.admitted, t.wait == 0);
        EXPECT_EQ(admission.wait, std::chrono::seconds(t.wait));
        EXPECT_EQ(admission.locked, t.locked);
        if (admission.admitted && t.right) throttle_.Succeeded(client, user);
      }
    }
  }
  LoginThrottle& Get() { return throttle_; }

 private:
  std::chrono::steady_clock::time_point now_{};
  LoginThrottle throttle_;
};

TEST(LoginThrottle, FailedTriesWaitLongerAndLongerThenLockOut) {
  const std::string a = "192.168.1.50";
  const struct {
    const char* what;
    std::vector<Try> tries;
  } cases[] = {
      {"five failures are free, then 1, 2, 4, 8, 16 and at most 30 seconds between tries",
       {{0, a, "admin", 0, false, false, 6},
        {0, a, "admin", 1},  // too early: refused and not counted
        {1, a, "admin"},
        {0, a, "admin", 2},
        {2, a, "admin"},
        {4, a, "admin"},
        {8, a, "admin"},
        {16, a, "admin"},
        {29, a, "admin", 1},
        {1, a, "admin"},
        {30, a, "admin", 0, false, false, 7}}},
      {"twenty failures lock out for five minutes, and each failure after that again",
       {{0, a, "admin", 0, false, false, 6},
        {1, a, "admin"}, {2, a, "admin"}, {4, a, "admin"}, {8, a, "admin"}, {16, a, "admin"},
        {30, a, "admin", 0, false, false, 9},
        {0, a, "admin", 300, true},
        {299, a, "admin", 1, true},
        {1, a, "admin"},
        {0, a, "admin", 300, true}}},
      {"tries sent together are each counted before any answer",
       {{0, a, "admin", 0, false, false, 6}, {0, a, "admin", 1, false, false, 3}}},
      {"a right password clears the count",
       {{0, a, "admin", 0, false, false, 6},
        {0, a, "admin", 1},
        {1, a, "admin", 0, false, true},
        {0, a, "admin", 0, false, false, 6},
        {0, a, "admin", 1}}},
      {"a count left alone for an hour starts afresh",
       {{0, a, "admin", 0, false, false, 6},
        {3601, a, "admin"},
        {0, a, "admin", 0, false, false, 5},
        {0, a, "admin", 1}}},
      {"one address trying other user names",
       {{0, a, "user*", 0, false, false, 6}, {0, a, "someone-else", 1}, {0, "192.168.1.51", "someone-else"}}},
      {"other addresses trying one user name",
       {{0, "10.0.0.*", "admin", 0, false, false, 6}, {0, "10.0.1.1", "admin", 1}, {0, "10.0.1.1", "ann"}}},
      {"an IPv6 host counts by its /64",
       {{0, "fd00:1:2:3::*", "user*", 0, false, false, 6},
        {0, "fd00:1:2:3:ffff::9", "x", 1},
        {0, "fd00:1:2:4::1", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Throttle().Run(c.tries);
  }
}

TEST(LoginThrottle, TheTableIsBoundedAndDropsTheOldestCounts) {
  Throttle throttle;
  throttle.Run({{0, "192.168.1.50", "admin", 0, false, false, 6}, {0, "192.168.1.50", "admin", 1}});
  // Every try adds two counts: 5000 more tries fill the table, and the
  // first two counts are the ones that make room.
  throttle.Run({{0, "10.*", "user*", 0, false, false, 5000}});
  EXPECT_EQ(throttle.Get().Size(), 10000u);
  throttle.Run({{0, "192.168.1.50", "admin"}});
  EXPECT_EQ(throttle.Get().Size(), 10000u);
}

}  // namespace
}  // namespace kv::elib
