// Named fault points: places where a test may kill the process on purpose, to
// prove that what is on disk at that instant can be recovered by a new process.
//
// Inert unless the environment variable VORLIX_FAULT_POINT names a point when
// the process first reaches any point:
//   VORLIX_FAULT_POINT=<name>       kill at the first hit of <name>
//   VORLIX_FAULT_POINT=<name>:<n>   kill at the n-th hit (n >= 1)
// The kill is SIGKILL: no destructor, buffer flush or exit handler runs.
// The variable is read once per process. Thread-safe.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorlix {

inline constexpr const char* kFaultPointEnv = "VORLIX_FAULT_POINT";

namespace detail {

struct FaultPlan {
  explicit FaultPlan(const char* raw) {
    if (raw == nullptr) return;
    std::string_view spec(raw);
    if (const auto colon = spec.rfind(':'); colon != std::string_view::npos) {
      const auto digits = spec.substr(colon + 1);
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc{} || end != digits.data() + digits.size() || n == 0) return;  // malformed: inert
      hit = n;
      spec = spec.substr(0, colon);
    }
    name = std::string(spec);
  }

  std::string name;  // empty: no point armed
  std::uint64_t hit = 1;
  std::atomic<std::uint64_t> seen{0};
};

inline FaultPlan& fault_plan() {
  static FaultPlan plan(std::getenv(kFaultPointEnv));
  return plan;
}

}  // namespace detail

// Marks the point `name`; kills the process when the environment armed it.
inline void fault_point(std::string_view name) {
  detail::FaultPlan& plan = detail::fault_plan();
  if (plan.name.empty() || plan.name != name) return;
  if (plan.seen.fetch_add(1) + 1 == plan.hit) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);  // not reached
  }
}

}  // namespace vorlix
